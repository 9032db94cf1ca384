#include "checks/net/cert_check.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "checks/net/cert_engine.h"
#include "checks/net/sip_check.h"
#include "checks/net/target_host.h"
#include "common/exceptions.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "core/ssl_openssl.h"
#include "core/sync_socket.h"
#include "ssh/ssh_crypto_lib.h"

namespace orvik {

namespace {

constexpr int kTestCert = 50;
constexpr int kTestSip = 104;

// The probe's one deadline: the connection, the SMTP exchange, the handshake and the retry
// all come out of the same time-out. Without a time-out (0 or less) nothing is bounded.
class TProbeDeadline {
 public:
  explicit TProbeDeadline(int32_t timeout)
      : FBounded(timeout > 0), FEnd(Clock::now() + std::chrono::milliseconds(timeout)) {}
  // The milliseconds left, at least 1; 0 when the probe is not bounded.
  int Left() const {
    if (!FBounded) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(FEnd - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
  }
  bool Expired() const { return FBounded && Clock::now() >= FEnd; }

 private:
  using Clock = std::chrono::steady_clock;
  bool FBounded;
  Clock::time_point FEnd;
};

// One SMTP reply, continuation lines included; the code of its last line (0 when that line has
// no number in its first three characters). Each line waits at most half the time-out, and
// the reply ends with the deadline.
int ReadSmtpReply(TSyncSocket& socket, int timeout, const TProbeDeadline& deadline,
                  std::string& text) {
  text.clear();
  std::string line;
  do {
    const int wait =
        deadline.Left() == 0 ? timeout / 2 : std::max(1, std::min(timeout / 2, deadline.Left()));
    try {
      line = socket.ReadLine(wait);
    } catch (const EZtSyncSockError&) {
      line.clear();
    }
    text += line;
  } while (socket.LastErrorCode() == 0 && line.find('-') == 3 && !deadline.Expired());
  int32_t code = 0;
  if (line.size() < 3 || !StrToIntStrict(line.substr(0, 3), code)) return 0;
  return code;
}

std::unique_ptr<TSyncSocket> ConnectedSocket(const std::string& host, int32_t port,
                                             const TProbeDeadline& deadline) {
  auto socket = std::make_unique<TSyncSocket>(TSyncSocket::kSockStream, true);
  socket->Connect(host, static_cast<uint16_t>(port), kFamilyIPv4, deadline.Left());
  return socket;
}

}  // namespace

bool ProbeCertificate(const std::string& host, int32_t port, int32_t timeout, bool smtp,
                      double& notBefore, double& notAfter, std::string& subject,
                      std::string& issuer, std::u16string& error) {
  error.clear();
  const TProbeDeadline deadline(timeout);
  std::unique_ptr<TSyncSocket> socket;
  try {
    std::string loadError;
    if (!BindSshCrypto(loadError)) {
      throw EOrvikError("Cannot load OpenSSL engine. " + loadError);
    }
    socket = ConnectedSocket(host, port, deadline);
    try {
      if (smtp) {
        std::string text;
        if (ReadSmtpReply(*socket, timeout, deadline, text) == 220)
          socket->SendString("EHLO abc\r\n", deadline.Left());
        ReadSmtpReply(*socket, timeout, deadline, text);
        if (text.find("STARTTLS") != std::string::npos) {
          socket->SendString("STARTTLS\r\n", deadline.Left());
          ReadSmtpReply(*socket, timeout, deadline, text);
        }
      }
      socket->SetHandshakeTimeout(deadline.Left());
      socket->EnableSSL(LT_all, host);
    } catch (const std::exception&) {
      // A server that refuses the first handshake may speak TLS 1.0 only; the retry sends
      // nothing but the handshake, in what is left of the time-out.
      if (deadline.Expired()) throw;
      socket.reset();
      socket = ConnectedSocket(host, port, deadline);
      socket->SetHandshakeTimeout(deadline.Left());
      socket->EnableSSL(LT_TLSv1, host);
    }
    TCustomSSL* ssl = socket->SSL();
    notBefore = ParseAsn1Time(ssl->GetPeerNotBeforeUTC());
    notAfter = ParseAsn1Time(ssl->GetPeerNotAfterUTC());
    if (notBefore < 1 || notAfter < 1) throw EOrvikError("Invalid certificate date");
    subject = ssl->GetPeerSubject();
    issuer = ssl->GetPeerIssuer();
    socket->Disconnect();
    return true;
  } catch (const std::exception& e) {
    error = AnsiToWide(e.what());
    if (socket) socket->Disconnect();
    return false;
  }
}

void HandleCert(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentSettings()->Tests.Certificate) {
    reply = "600\noperation is not allowed";
    return;
  }
  std::string target = GetLineN(params, 1, true);
  int32_t port = 0, timeout = 0;
  if (!StrToIntStrict(GetLineN(params, 2, true), port) ||
      !StrToIntStrict(GetLineN(params, 3, true), timeout)) {
    reply = "501\nWrong parameter";
    return;
  }
  bool smtp = FlagToBool(GetLineN(params, 4, true));
  double notBefore = 0, notAfter = 0;
  std::string subject, issuer;
  std::u16string error;
  if (ProbeCertificate(target, port, timeout, smtp, notBefore, notAfter, subject, issuer, error)) {
    reply = "200\n" + DateTimeToStamp(notBefore) + "\n" + DateTimeToStamp(notAfter) + "\n" +
            EscapeCRLF(subject) + "\n" + EscapeCRLF(issuer);
  } else {
    reply = "301\n" + WideToAnsi(error);
  }
  host.Fhost = target;
  host.NewIP = ResolveTargetHost(host.Fhost);
}

void RegisterTlsCheckHandlers() {
  RegisterTestHandler(kTestCert, HandleCert);
  RegisterTestHandler(kTestSip, [](std::string& reply, const std::string& params, TTestHostRec&) {
    reply = HandleSIP(params);
  });
  RegisterListHandler("GetIECertList", [](std::string& reply, const std::string& params) {
    reply = AgentSettings()->Tests.URL ? ListCertificates(params) : "600\noperation is not allowed";
  });
}

}  // namespace orvik
