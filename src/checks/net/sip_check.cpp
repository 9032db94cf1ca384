#include "checks/net/sip_check.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "checks/net/http_digest.h"
#include "checks/net/tls_trust.h"
#include "common/server_vocabulary.h"
#include "common/exceptions.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/sync_socket.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "core/ssl_openssl.h"
#include "ssh/ssh_crypto_lib.h"

namespace orvik {

namespace {

// Longest answer read per request.
constexpr int kSipChunk = 1024;

uint32_t RandomBelow(uint32_t limit) {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) value = static_cast<uint32_t>(getpid());
  return value % limit;
}

class TSipSeries {
 public:
  TSipSeries(const std::string& host, uint16_t port, const std::string& extra,
             const std::string& user, const std::string& password, bool tcp, bool tls,
             int32_t timeout)
      : FHost(host),
        FPort(port),
        FExtra(TrimText(extra)),
        FPassword(password),
        FTcp(tcp),
        FTls(tcp && tls),
        FTimeout(timeout),
        FSocket(tcp ? TSyncSocket::kSockStream : TSyncSocket::kSockDgram, false) {
    FMethod = password.empty() ? "OPTIONS" : "REGISTER";
    FCallId = RandomDigits(14);
    if (auto at = user.find('@'); at != std::string::npos) {
      FUserPart = user.substr(0, at);
      FDomainPart = user.substr(at);
      FCallId += FDomainPart;
    } else {
      FUserPart = user;
      FDomainPart = "@" + host;
    }
    FTag = std::to_string(RandomBelow(2147483647u));
    auto tid = static_cast<int32_t>(gettid());
    FCSeq = tid < 0 ? static_cast<int32_t>(RandomBelow(100)) : tid;
    FLocalAddress = IPToStr(GetLocalIP());
  }

  ~TSipSeries() { FSocket.Disconnect(); }

  std::string BuildRequest() const {
    std::string uri = "sip:" + FUserPart + FDomainPart;
    std::string who = "\"" + FUserPart + "\"<" + uri + ">";
    std::string r = FMethod + " " + uri + " SIP/2.0\r\n";
    r += "Via: SIP/2.0/" + std::string(FTcp ? "TCP" : "UDP") + " " + FLocalAddress + "\r\n";
    r += "To: " + who + "\r\n";
    r += "From: " + who + ";tag=" + FTag + "\r\n";
    r += "Call-ID: " + FCallId + "\r\n";
    r += "CSeq: " + std::to_string(FCSeq) + " " + FMethod + "\r\n";
    r += "Max-forwards: 70\r\n";
    r += "X-redundancy: Request\r\n";
    r += "User-Agent: Vireon\r\n";
    if (!FAuthorization.empty()) r += FAuthorization + "\r\n";
    if (!FExtra.empty()) r += FExtra + "\r\n";
    r += "Content-Length: 0\r\n\r\n";
    return r;
  }

  // The answer's length, 0 or a negative socket library code, -7 for other failures.
  int Send(std::string& answer) {
    answer.clear();
    try {
      if (!FConnected) Connect();
      auto start = std::chrono::steady_clock::now();
      FSocket.SendString(BuildRequest(), FTimeout);
      answer = FSocket.ReadString(FTimeout, kSipChunk);
      if (!answer.empty()) {
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        auto rounded = static_cast<int64_t>(std::nearbyint(ms));
        FTotal += rounded;
        if (ms > static_cast<double>(FMaximum)) FMaximum = rounded;
        FSamples.push_back(rounded);
      }
      return static_cast<int>(answer.size());
    } catch (const EZtSyncSockError& e) {
      FError = e.what();
      return e.IPLibError;
    } catch (const std::exception& e) {
      FError = e.what();
      return IPLIB_WINSOCK;
    }
  }

  // Answers a 401 challenge once; false when there was none to answer.
  bool AnswerChallenge(const std::string& answer) {
    auto pos = answer.find("WWW-Authenticate:");
    if (pos == std::string::npos) return false;
    auto end = answer.find('\n', pos);
    std::string header =
        TrimText(answer.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    auto challenge = ParseDigestChallenge(header);
    if (!challenge || !DigestAlgorithmSupported(challenge->Algorithm)) {
      throw EOrvikError("Unsupported authentication options");
    }
    if (FTls && !FTrusted) return false;  // credentials go only to a server we trust
    FAuthorization =
        "Authorization: Digest " + DigestResponse(*challenge, FUserPart, FPassword, FMethod,
                                                  "sip:" + FUserPart + FDomainPart, "", 1);
    return true;
  }

  void Run(int32_t count, int32_t interval, TSipResult& result) {
    bool kept200 = false;
    for (int32_t cycle = 1; cycle <= count; ++cycle) {
      std::string answer;
      int r = Send(answer);
      if (r > 0 && FAuthorization.empty()) {
        std::string status = SipStatus(answer);
        if ((status == "401" || status == "407") && AnswerChallenge(answer)) {
          ++FCSeq;
          r = Send(answer);
        }
      }
      if (r < 1) {
        if (FError.empty()) FError = IPLibErrorText(r);
        if (r < 0) break;
      } else {
        ++result.Answered;
        if (!kept200) {
          result.Answer = answer;
          kept200 = SipStatus(answer) == "200";
        }
        if (FMethod == "REGISTER") FMethod = "OPTIONS";
      }
      ++FCSeq;
      if (cycle < count && interval > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
      }
    }
  }

  // Average over the answered cycles, maximum and deviation of the samples taken.
  void Statistics(TSipResult& result) const {
    result.Maximum = static_cast<int32_t>(FMaximum);
    if (result.Answered <= 0) return;
    double average = std::nearbyint(static_cast<double>(FTotal) / result.Answered);
    result.Average = static_cast<int32_t>(average);
    if (FSamples.size() < 2) return;
    double sum = 0;
    for (int64_t s : FSamples)
      sum += (static_cast<double>(s) - average) * (static_cast<double>(s) - average);
    result.Deviation = static_cast<int32_t>(
        std::nearbyint(std::sqrt(sum / static_cast<double>(FSamples.size() - 1))));
  }

  const std::string& Error() const { return FError; }
  void SetError(const std::string& e) { FError = e; }

 private:
  void Connect() {
    FSocket.Connect(FHost, FPort, kFamilyAny, FTimeout);
    if (FTls) {
      std::string loadError;
      if (!BindSshCrypto(loadError)) {
        throw EOrvikError("Cannot load OpenSSL engine. " + loadError);
      }
      TCustomSSL settings(kNoSocketHandle);
      PrepareTrustCheck(settings);
      FSocket.EnableSSL(LT_all, FHost, settings);
      std::string trustError;
      FTrusted = ServerTrusted(FSocket, FHost, FPort, true, trustError);
      if (!FTrusted) FError = trustError;
    }
    FConnected = true;
  }

  std::string FHost;
  uint16_t FPort;
  std::string FExtra, FPassword;
  bool FTcp, FTls;
  int32_t FTimeout;
  TSyncSocket FSocket;
  std::string FMethod, FCallId, FUserPart, FDomainPart, FTag, FLocalAddress, FAuthorization;
  int32_t FCSeq = 0;
  bool FConnected = false;
  bool FTrusted = false;
  int64_t FTotal = 0, FMaximum = 0;
  std::vector<int64_t> FSamples;
  std::string FError;
};

}  // namespace

std::string SipStatus(const std::string& answer) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < answer.size() && isBlank(answer[i])) ++i;
  while (i < answer.size() && !isBlank(answer[i])) ++i;
  while (i < answer.size() && isBlank(answer[i])) ++i;
  size_t start = i;
  while (i < answer.size() && !isBlank(answer[i])) ++i;
  return answer.substr(start, i - start);
}

TSipResult SipPing(const std::string& host, uint16_t port, const std::string& extraHeaders,
                   const std::string& user, const std::string& password, bool tcp, bool tls,
                   int32_t timeout, int32_t count, int32_t interval) {
  TSipResult result;
  if (count <= 0) return result;
  TSipSeries series(host, port, extraHeaders, user, password, tcp, tls, timeout);
  try {
    series.Run(count, interval, result);
  } catch (const std::exception& e) {
    series.SetError(e.what());
  }
  // The statistics come from the samples taken, also when the series ended early.
  series.Statistics(result);
  result.Error = series.Error();
  return result;
}

std::string HandleSIP(const std::string& params) {
  int32_t port = 0, timeout = 0, count = 0, interval = 0;
  if (!StrToIntStrict(GetLineN(params, 5, true), port) ||
      !StrToIntStrict(GetLineN(params, 6, true), timeout) ||
      !StrToIntStrict(GetLineN(params, 7, true), count) ||
      !StrToIntStrict(GetLineN(params, 10, true), interval) || port < 0 || port > 65535) {
    return "501\nWrong parameter";
  }
  if (!AgentSettings()->Tests.SIP) return "600\ntest is not allowed";
  try {
    TSipResult r = SipPing(GetLineN(params, 1, true), static_cast<uint16_t>(port),
                           UnescapeCRLF(GetLineN(params, 4, true)), GetLineN(params, 2, true),
                           GetLineN(params, 3, true), FlagToBool(GetLineN(params, 8, true)),
                           FlagToBool(GetLineN(params, 9, true)), timeout, count, interval);
    return "200\n" + std::to_string(count) + "\n" + std::to_string(r.Answered) + "\n" +
           std::to_string(r.Average) + "\n" + std::to_string(r.Maximum) + "\n" +
           std::to_string(r.Deviation) + "\n" + EscapeCRLF(r.Answer) + "\n" + EscapeCRLF(r.Error);
  } catch (const std::exception& e) {
    return "301\n" + EscapeCRLF(e.what());
  }
}

}  // namespace orvik
