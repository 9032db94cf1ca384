// IPMI v2.0 client over LAN (RMCP+ on UDP): the RMCP presence ping, one session with a
// management controller (Open Session, RAKP 1 to 4, integrity and confidentiality of session
// packets), IPMI commands over it, the sensor data record repository with its per-host cache
// file, and sensor readings.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/stream_ex.h"
#include "common/exceptions.h"

namespace orvik {

class TSyncSocket;

// Failures inside the session, the commands and the cache file.
class EIpmiError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// The RMCP presence ping: 1 for a presence pong, 0 for an answer that is not one, else the
// UdpRequest result (0 nothing in time, negative a socket or name failure).
int32_t RmcpPing(const std::string& host, uint16_t port, int timeoutMs);
// The same for an address the caller resolved (its port field holds the RMCP port).
int32_t RmcpPingHost(const sockaddr_storage& address, int timeoutMs);

// Random bytes from getrandom(2); false when the system cannot give them.
bool IpmiRandomBytes(void* buffer, size_t count);

struct TIPMIDeviceID {
  uint8_t device_id = 0, device_revision = 0, fw_rev1 = 0, fw_rev2 = 0, ipmi_version = 0,
          adtl_device_support = 0;
  uint8_t manufacturer_id[3] = {0, 0, 0};
  uint16_t product_id = 0;
  uint32_t aux_fw_rev = 0;
};

struct TIPMIChassisStatus {
  bool PowerOn = false, PowerOverload = false, PowerInterlock = false, PowerMainFault = false,
       PowerControlFault = false;
  uint8_t PowerRestorePolicy = 0, LastPowerEvent = 0;
  bool ChassisIntrusion = false, FrontPanelLockout = false, DriveFault = false, FanFault = false;
  uint8_t FrontPanelControl = 0;
};

// Get SDR Repository Info data (14 bytes on the wire and in the cache file).
struct Tsdr_repo_info_rs {
  uint8_t version = 0;
  uint16_t count = 0;
  uint16_t free = 0;
  uint32_t add_stamp = 0;
  uint32_t erase_stamp = 0;
  uint8_t op_support = 0;

  static constexpr int kSize = 14;
  void Decode(const uint8_t* bytes);
  void Encode(uint8_t* bytes) const;
  bool operator==(const Tsdr_repo_info_rs&) const = default;
};

// One record of the repository: 78 bytes in memory order and in the cache file.
struct TSdrEntry {
  uint16_t recID = 0;
  uint16_t retries = 0;            // partial reads made
  uint16_t dataLen = 0;            // record bytes received (at most kMaxRecord)
  std::array<uint8_t, 72> data{};  // from the 5-byte header on; zero after the record

  static constexpr int kSize = 78;
  static constexpr int kMaxRecord = 71;
  void Decode(const uint8_t* bytes);
  void Encode(uint8_t* bytes) const;
};

// The cache file of a host text: DataFolder(), "h", the text in lower case with ",", ".", "/",
// ":" and "\" as "-", ".sdr".
std::string SdrCacheFileName(const std::string& host);

class TIPMIClass {
 public:
  static constexpr int kBufSize = 512;
  static constexpr int kMaxPayload = 487;

  TIPMIClass(const std::string& aHost, const std::string& aUser, const std::string& aPswd,
             uint16_t aPort, uint8_t aPrivileges, uint8_t aAuthMode, uint8_t aIntegrMode,
             uint8_t aEncrMode);
  virtual ~TIPMIClass();
  TIPMIClass(const TIPMIClass&) = delete;
  TIPMIClass& operator=(const TIPMIClass&) = delete;

  int Timeout = 5000;  // ms per wait for an answer
  int Retries = 1;     // attempts per exchange
  uint16_t SDRMaxRead = 59;

  const std::string& LastError() const { return ErrMsg; }
  bool SessionOpened() const { return FSessionOpened; }
  const TIPMIDeviceID& DeviceID() const { return FDeviceID; }
  uint32_t VendorID() const { return FVendorID; }
  int SdrCount() const { return FSdrCount; }
  const std::vector<TSdrEntry>& SdrEntries() const { return FSdrArr; }
  uint8_t AuthMode() const { return FAuthMode; }
  uint8_t IntegrMode() const { return FIntegrMode; }
  uint8_t EncrMode() const { return FEncrMode; }

  // ---- session
  bool OpenSession();
  bool CloseSession();
  bool GetDeviceID();
  bool GetChassisStatus(TIPMIChassisStatus& ipmiStatus);

  // ---- repository and sensors
  bool GetSDRInfo(Tsdr_repo_info_rs& sdr);
  bool ReserveSdrRepository(bool force);
  bool GetSDRRecords(int initCount);
  bool RequestSensorThresholds(int sensIdx);
  bool GetSensorRaw(uint8_t sensNumber, uint8_t& reading, uint8_t& state, uint16_t& flags);
  int GetSensorType(int sensIdx) const;
  bool GetSensorName(int sensIdx, std::string& sname, std::string& stype) const;
  bool isSensorAnalog(int sensIdx) const;
  bool GetSensorRec(int sensIdx, double& dval, std::string& sname, std::string& stype,
                    std::string& sunit);
  void GetSensorThresholds(int sensIdx, uint16_t& usedthresholds, double& unr, double& ucr,
                           double& unc, double& lnr, double& lcr, double& lnc) const;
  // Opens the session and takes the records from the host's cache file when it still matches
  // the controller, else reads them (with live thresholds) and rewrites the file. Raises.
  void PrepareSdr(const std::string& hostText);

  // ---- cache file
  bool SaveSDRToFile(const std::string& fname, double newstamp);
  void SaveToStream(TStreamEx& stream, double timeStamp);
  bool LoadSDRFromFile(const std::string& fname, bool checkTimeStamps, bool loadConnectionParams);
  bool LoadFromStream(TStreamEx& stream, bool checkTimeStamps, bool loadConnectionParams);

  // ---- packets (raise EIpmiError). The buffers hold at least kBufSize + 32 bytes.
  // Builds an outgoing session packet; returns its length.
  int WrapRmcpPlus(uint8_t* buf, uint8_t payloadType, const std::string& payload);
  // Opens `received` bytes of an answer in place; returns the payload length, the plain payload
  // from offset 16 on.
  int UnwrapRmcpPlus(uint8_t* buf, int received, uint8_t expectedType);
  // Sends one IPMI request message (its checksums, requester address and rqSeq are filled in)
  // and leaves the opened answer in `answer`; returns its length (16 + payload). Answers whose
  // rqSeq or command differ are dropped and the wait goes on.
  virtual int SendIpmiCommand(uint8_t* answer, std::string message);

  // ---- set-up answers (raise EIpmiError with the failure text); `len` bytes received.
  void CheckOpenSessionAnswer(const uint8_t* buf, int len);
  void CheckRakp2Answer(const uint8_t* buf, int len);
  void CheckRakp4Answer(const uint8_t* buf, int len);
  // The random number of the console and the session ID it uses (tests, fuzzing).
  void SetConsoleState(uint32_t localSid, const std::string& rm);
  // The session keys as set-up derives them (tests, fuzzing).
  void DeriveKeys();

 protected:
  int Exchange(uint8_t* buf, int sendLen);  // one set-up message; returns the bytes received
  // Every exchange asks the request's watch first and raises EIpmiError with the gone text once
  // the caller has gone, so the loops over records and sensors end there; the wait for an
  // answer ends as soon as the caller goes.
  void EndIfCallerGone();
  int ReadAnswer(uint8_t* buf, int timeoutMs);
  // The pause after the controller cancelled the repository reservation (70 to 210 ms).
  virtual void WaitAfterCancelledReservation();
  void SetupKeysFromSik(const std::string& sik);
  std::string Hmac(const std::string& key, const std::string& data) const;  // of FAuthMode
  std::string IntegrityCode(const uint8_t* data, size_t len) const;
  void CheckModes(const char* format) const;
  std::string RoleAndUser() const;

  std::string host, user, pswd;
  uint8_t Privileges, FAuthMode, FIntegrMode, FEncrMode;
  uint16_t port;
  std::unique_ptr<TSyncSocket> Socket;
  std::string ErrMsg;
  uint32_t LocalSID = 0, hostSID = 0;
  std::string hostGUID;  // 16 bytes
  std::string Rm, Rc;
  std::string SIK, K1hash, K2hash, K2_128;
  uint32_t seqNum = 0;
  uint8_t seq2 = 4;
  bool FSessionOpened = false;
  // Set while the session is closed: its close goes out even for a caller that has gone.
  bool FClosing = false;
  Tsdr_repo_info_rs FSdrInfo;
  int FSdrCount = 0;
  std::vector<TSdrEntry> FSdrArr;
  uint16_t FReserveID = 0;
  TIPMIDeviceID FDeviceID;
  uint32_t FVendorID = 0;

 private:
  const TSdrEntry* Usable(int sensIdx) const;
  int EffectiveTimeout() const { return Timeout > 0 ? Timeout : 5000; }
};

}  // namespace orvik
