// "TEST-DICOM": open an association with a DICOM node, send a C-ECHO on the Verification
// service, wait for its answer and release the association.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "checks/net/net_packet.h"
#include "common/exceptions.h"
#include "core/handlers.h"

namespace orvik {

class TSyncSocket;

// Texts of the probe's error codes -4 .. 1.
std::string DicomErrorText(int code);

class EDiCOMSendError : public EOrvikError {
 public:
  EDiCOMSendError(int code, const std::string& description);
  int SenderLibError;
};

std::string PadAETitle(const std::string& title);
TNetPacket BuildAssociateRQ(const std::string& callingAE, const std::string& calledAE);
TNetPacket BuildReleaseRQ();
TNetPacket BuildEchoRequest();

// Whether a P-DATA-TF's data (the bytes after its 6-byte header) carries a C-ECHO-RSP with
// status 0 (success).
bool EchoConfirmedBy(const uint8_t* data, size_t length);

// Raises EDiCOMSendError for a PDU of the type with its data: the reject and abort reasons,
// or "Invalid packet retrieved" for any other type.
[[noreturn]] void RaisePduError(int pduType, const uint8_t* data, size_t length);

class TDiCOMEcho {
 public:
  static constexpr uint32_t kMaxPdu = 8192;

  TDiCOMEcho(const std::string& host, uint16_t port);
  ~TDiCOMEcho();

  // A non-zero time-out is used for connecting and for every wait; 0 connects plainly and
  // waits 5000 ms.
  void SetDefTimeout(int ms);
  void CreateAssociation(const std::string& callingAE, const std::string& calledAE);
  void SendDIMSE_C_ECHO();
  void DestroyAssociation();

  bool IsAssociated() const { return FIsLoggedIn; }
  bool IsMessageConfirmed() const { return FIsMessageConfirmed; }
  bool WasConnected() const { return wasConnected; }
  const std::string& LastErrorText() const { return FLastErrorText; }
  int LibError() const { return FLibError; }

 private:
  void OpenConnection();
  void CloseConnection();
  void ReadPdu(int timeoutMs);
  void HandlePdu(int pduType, const uint8_t* data, size_t length);
  void Send(const TNetPacket& packet);

  std::unique_ptr<TSyncSocket> FSock;
  std::string FDicomHost;
  uint16_t FDicomPort;
  bool FIsLoggedIn = false;
  int FReadTimeout = 5000;
  int FDefTimeout = 0;
  bool FIsReleaseResponsed = false;
  bool FIsMessageConfirmed = false;
  bool FEchoAnswered = false;
  int FConfirmWaitTimeOut = 5000;
  std::string FLastErrorText;
  int FLibError = 0;
  bool wasConnected = false;
};

// 1 echo confirmed, 2 no connection, 3 exception, 4 host not resolved, 8 connected but not
// associated or echo not confirmed.
int DicomEchoTest(const std::string& host, uint16_t port, int timeoutMs,
                  const std::string& calledAE, const std::string& callingAE,
                  std::string& errorText);

void HandleDICOM(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
