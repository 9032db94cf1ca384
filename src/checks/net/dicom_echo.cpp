#include "checks/net/dicom_echo.h"

#include <vector>

#include "checks/net/net_util.h"
#include "common/name_resolution.h"
#include "core/sync_socket.h"
#include "core/request_text.h"

namespace orvik {

namespace {

constexpr const char* kVerificationSop = "1.2.840.10008.1.1";

void AddDicomItem(TNetPacket& p, uint8_t type, const std::string& text) {
  p.AddBE(type, 1);
  p.AddBE(0, 1);
  p.AddBE(text.size(), 2);
  p.AddText(text);
}

void SetPduLength(TNetPacket& p) {
  const uint32_t length = p.Count - 6u;
  for (int i = 0; i < 4; ++i) p.Data[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
}

// One command element in implicit VR little endian.
void AddElement(TNetPacket& p, uint16_t element, const std::string& value) {
  const uint8_t head[8] = {0, 0, static_cast<uint8_t>(element & 0xFF), static_cast<uint8_t>(element >> 8),
                           static_cast<uint8_t>(value.size()), 0, 0, 0};
  p.AddBytes(head, 8);
  p.AddText(value);
}

std::string Le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string RejectReason(int source, int reason) {
  if (source == 1) {
    if (reason == 2) return "Application Context Name Not Supported";
    if (reason == 3) return "Calling AE Title Not Recognized";
    if (reason == 7) return "Called AE Title Not Recognized";
  } else if (source == 2) {
    if (reason == 2) return "Protocol Version Not Supported";
  } else if (source == 3) {
    if (reason == 1) return "Temporary Congestion";
    if (reason == 2) return "Local Limit Exceeded";
  }
  return "No reason";
}

std::string AbortReason(int source, int reason) {
  if (source == 2) {
    switch (reason) {
      case 1: return "Unrecognized PDU";
      case 2: return "Unexpected PDU";
      case 4: return "Unrecognized PDU parameter";
      case 5: return "Unexpected PDU parameter";
      case 6: return "Invalid PDU parameter value";
    }
  }
  return "No reason";
}

}  // namespace

std::string DicomErrorText(int code) {
  switch (code) {
    case -4: return "Invalid packet retrieved";
    case -3: return "ASSOCIATE_RJ service recieved";
    case -2: return "A-ABORT service recieved";
    case -1: return "DIMSE C-ECHO request has not been confirmed";
    case 0: return "Connection refused by server";
    default: return "";
  }
}

EDiCOMSendError::EDiCOMSendError(int code, const std::string& description)
    : EOrvikError(DicomErrorText(code) + (description.empty() ? "" : "; " + description)),
      SenderLibError(code) {}

std::string PadAETitle(const std::string& title) {
  std::string t = title.substr(0, 16);
  t.resize(16, ' ');
  return t;
}

TNetPacket BuildAssociateRQ(const std::string& callingAE, const std::string& calledAE) {
  TNetPacket p;
  p.AddBE(0x01, 1);
  p.AddBE(0, 1);
  p.AddBE(0, 4);
  p.AddBE(0x0001, 2);
  p.AddBE(0, 2);
  p.AddText(PadAETitle(calledAE));
  p.AddText(PadAETitle(callingAE));
  p.AddBytes(std::string(32, '\0').data(), 32);
  AddDicomItem(p, 0x10, "1.2.840.10008.3.1.1.1");
  const std::string abstractSyntax = kVerificationSop, transferSyntax = "1.2.840.10008.1.2";
  p.AddBE(0x20, 1);
  p.AddBE(0, 1);
  p.AddBE(4 + 4 + abstractSyntax.size() + 4 + transferSyntax.size(), 2);
  p.AddBE(1, 1);
  p.AddBE(0, 3);
  AddDicomItem(p, 0x30, abstractSyntax);
  AddDicomItem(p, 0x40, transferSyntax);
  const std::string classUid = "1.2.276.0.723001", version = "VIREON_DICOMER_0.0.1";
  p.AddBE(0x50, 1);
  p.AddBE(0, 1);
  p.AddBE(8 + 4 + classUid.size() + 4 + version.size(), 2);
  p.AddBE(0x51, 1);
  p.AddBE(0, 1);
  p.AddBE(4, 2);
  p.AddBE(16384, 4);
  AddDicomItem(p, 0x52, classUid);
  AddDicomItem(p, 0x55, version);
  SetPduLength(p);
  return p;
}

TNetPacket BuildReleaseRQ() {
  TNetPacket p;
  p.AddBE(0x05, 1);
  p.AddBE(0, 1);
  p.AddBE(4, 4);
  p.AddBE(0, 4);
  return p;
}

TNetPacket BuildEchoRequest() {
  TNetPacket p;
  p.AddBE(0x04, 1);
  p.AddBE(0, 1);
  p.AddBE(74, 4);
  p.AddBE(70, 4);
  p.AddBE(1, 1);
  p.AddBE(0x03, 1);
  AddElement(p, 0x0000, std::string("\x38\0\0\0", 4));
  AddElement(p, 0x0002, std::string(kVerificationSop) + std::string(1, '\0'));
  AddElement(p, 0x0100, Le16(0x0030));
  AddElement(p, 0x0110, Le16(1));
  AddElement(p, 0x0800, Le16(0x0101));
  return p;
}

bool EchoConfirmedBy(const uint8_t* data, size_t length) {
  bool isEchoRsp = false, success = false;
  size_t at = 0;
  // PDV items: 4-byte length, context ID, control header, then the command's bytes.
  while (at + 6 <= length) {
    const uint32_t itemLen = static_cast<uint32_t>(data[at]) << 24 | data[at + 1] << 16 |
                             data[at + 2] << 8 | data[at + 3];
    if (itemLen < 2 || itemLen > length - at - 4) return false;
    const bool command = (data[at + 5] & 0x01) != 0;
    const uint8_t* e = data + at + 6;
    const size_t end = itemLen - 2;
    size_t pos = 0;
    while (command && pos + 8 <= end) {
      const uint16_t group = static_cast<uint16_t>(e[pos] | e[pos + 1] << 8);
      const uint16_t element = static_cast<uint16_t>(e[pos + 2] | e[pos + 3] << 8);
      const uint32_t valueLen = Le32(e + pos + 4);
      if (valueLen > end - pos - 8) return false;
      if (group == 0 && valueLen == 2) {
        const uint16_t v = static_cast<uint16_t>(e[pos + 8] | e[pos + 9] << 8);
        if (element == 0x0100) isEchoRsp = v == 0x8030;
        if (element == 0x0900) success = v == 0;
      }
      pos += 8 + valueLen;
    }
    at += 4 + itemLen;
  }
  return isEchoRsp && success;
}

void RaisePduError(int pduType, const uint8_t* data, size_t length) {
  const int source = length > 2 ? data[2] : 0;
  const int reason = length > 3 ? data[3] : 0;
  if (pduType == 3) throw EDiCOMSendError(-3, "Reason: " + RejectReason(source, reason));
  if (pduType == 7) throw EDiCOMSendError(-2, "Reason: " + AbortReason(source, reason));
  throw EDiCOMSendError(-4, "");
}

TDiCOMEcho::TDiCOMEcho(const std::string& host, uint16_t port)
    : FSock(std::make_unique<TSyncSocket>(TSyncSocket::kSockStream, true)),
      FDicomHost(host),
      FDicomPort(port) {
  FSock->SetUseMsgPeek(true);
}

TDiCOMEcho::~TDiCOMEcho() { CloseConnection(); }

void TDiCOMEcho::SetDefTimeout(int ms) {
  FDefTimeout = ms;
  FReadTimeout = FConfirmWaitTimeOut = ms != 0 ? ms : 5000;
}

void TDiCOMEcho::OpenConnection() {
  wasConnected = false;
  FSock->Disconnect();
  FSock->Connect(FDicomHost, FDicomPort, 0, FDefTimeout);
  wasConnected = FSock->Connected(false);
}

void TDiCOMEcho::CloseConnection() { FSock->Disconnect(); }

void TDiCOMEcho::Send(const TNetPacket& packet) {
  FSock->SendBuf(packet.Data.data(), packet.Count, FDefTimeout);
}

void TDiCOMEcho::ReadPdu(int timeoutMs) {
  uint8_t header[6];
  FSock->ReadBuffFixedSize(header, 6, timeoutMs);
  const int type = header[0];
  if (type == 0 || type > 7) RaisePduError(type, nullptr, 0);
  // The whole 32-bit length, refused before anything is read when it is too large.
  const uint32_t length = static_cast<uint32_t>(header[2]) << 24 | header[3] << 16 |
                          header[4] << 8 | header[5];
  if (length > kMaxPdu) RaisePduError(type, nullptr, 0);
  std::vector<uint8_t> data(length);
  if (length > 0) FSock->ReadBuffFixedSize(data.data(), static_cast<int>(length), timeoutMs);
  HandlePdu(type, data.data(), data.size());
}

void TDiCOMEcho::HandlePdu(int pduType, const uint8_t* data, size_t length) {
  switch (pduType) {
    case 2:
      FIsLoggedIn = true;
      return;
    case 4:
      FEchoAnswered = true;
      FIsMessageConfirmed = EchoConfirmedBy(data, length);
      return;
    case 5:
      FIsReleaseResponsed = false;
      return;
    case 6:
      FIsLoggedIn = false;
      return;
    default:
      RaisePduError(pduType, data, length);
  }
}

void TDiCOMEcho::CreateAssociation(const std::string& callingAE, const std::string& calledAE) {
  if (FIsLoggedIn) DestroyAssociation();
  try {
    OpenConnection();
  } catch (const EZtSyncSockError&) {
    FLastErrorText = FSock->LastErrorText();
    if (FLastErrorText.empty()) FLastErrorText = DicomErrorText(0);
    return;
  }
  try {
    Send(BuildAssociateRQ(callingAE, calledAE));
    while (!FIsLoggedIn) ReadPdu(FReadTimeout);
  } catch (const std::exception& e) {
    CloseConnection();
    FLastErrorText = e.what();
  }
}

void TDiCOMEcho::SendDIMSE_C_ECHO() {
  FIsMessageConfirmed = false;
  FEchoAnswered = false;
  try {
    Send(BuildEchoRequest());
    while (!FEchoAnswered) ReadPdu(FConfirmWaitTimeOut);
    if (!FIsMessageConfirmed) FLastErrorText = DicomErrorText(-1);
  } catch (const EZtSyncSockError& e) {
    FLastErrorText = e.what();
    if (e.IPLibError != IPLIB_READ) throw;
    FLastErrorText = "Message has not been confirmed";
    FLibError = -1;
  } catch (const EDiCOMSendError& e) {
    FLastErrorText = e.what();
  }
}

void TDiCOMEcho::DestroyAssociation() {
  if (FIsLoggedIn) {
    try {
      Send(BuildReleaseRQ());
      while (FIsLoggedIn) ReadPdu(FReadTimeout);
    } catch (const std::exception&) {
      FIsLoggedIn = false;
    }
  }
  CloseConnection();
}

int DicomEchoTest(const std::string& host, uint16_t port, int timeoutMs,
                  const std::string& calledAE, const std::string& callingAE,
                  std::string& errorText) {
  errorText.clear();
  try {
    const std::string address = ResolveHostText(host, kAfUnspec);
    if (address.empty()) return 4;
    TDiCOMEcho echo(address, port);
    if (timeoutMs > 0) echo.SetDefTimeout(timeoutMs);
    echo.CreateAssociation(callingAE, calledAE);
    int status;
    if (echo.IsAssociated()) {
      echo.SendDIMSE_C_ECHO();
      status = echo.IsMessageConfirmed() ? 1 : 8;
      if (status == 8) errorText = echo.LastErrorText();
      echo.DestroyAssociation();
    } else {
      status = echo.WasConnected() ? 8 : 2;
      errorText = echo.LastErrorText();
    }
    return status;
  } catch (const std::exception& e) {
    errorText = e.what();
    return 3;
  }
}

void HandleDICOM(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("DICOM")) {
    reply = kNotAllowedReply;
    return;
  }
  auto field = [&](int n) { return GetLineN(params, n, true); };
  const std::string target = field(1);
  int32_t port = 0, timeout = 0;
  if (!IntField(field(2), port) || !IntField(field(3), timeout)) {
    reply = kWrongParamReply;
    return;
  }
  std::string errorText;
  TElapsed elapsed;
  const int status =
      DicomEchoTest(target, static_cast<uint16_t>(port), timeout, field(4), field(5), errorText);
  std::string detail;
  if (status == 1) {
    detail = std::to_string(elapsed.Ms()) + " ms";
  } else if (status != 2) {
    detail = errorText;
  }
  reply = "200\n" + std::to_string(status) + "\n" + detail;
  SetTestHost(host, target, status == 1 || status == 8);
}

}  // namespace orvik
