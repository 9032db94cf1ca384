#include "checks/net/smtp_check.h"

#include <chrono>

#include "checks/net/mail_client.h"
#include "checks/net/net_util.h"
#include "checks/net/target_host.h"
#include "common/server_vocabulary.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/sync_socket.h"
#include "core/request_text.h"

namespace orvik {

namespace {

constexpr std::size_t kMaxSmtpReply = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Status of a socket failure by its library code; other codes keep the status reached.
uint8_t SocketFailureStatus(int code, uint8_t reached) {
  switch (code) {
    case IPLIB_TIMEOUT:
    case IPLIB_SEND:
    case IPLIB_READ:
    case IPLIB_CONNECT:
      return hsDead;
    case IPLIB_INIT:
    case IPLIB_CREATE:
    case IPLIB_WINSOCK:
      return hsUnknown;
    case IPLIB_RESOLVE:
      return hsNotResolved;
    default:
      return reached;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int SmtpReplyCode(const std::string& answer) {
  if (answer.size() < 3 || !IsDigit(answer[0]) || !IsDigit(answer[1]) || !IsDigit(answer[2]))
    return 0;
  return (answer[0] - '0') * 100 + (answer[1] - '0') * 10 + (answer[2] - '0');
}

std::string ReadSmtpReply(TMailReader& reader) {
  std::string reply;
  for (;;) {
    const std::string line = reader.ReadLine();
    if (reply.size() + line.size() + 2 > kMaxSmtpReply)
      throw EMailError(TMailFailure::Other, "The server's reply is too long");
    reply += line + "\r\n";
    // "ddd-text" continues; anything else ends the reply.
    if (!(line.size() >= 4 && SmtpReplyCode(line) != 0 && line[3] == '-')) return reply;
  }
}

uint8_t SmtpCheck(const std::string& host, uint16_t port, int32_t timeoutMs,
                  const std::string& user) {
  uint8_t status = hsDead;
  try {
    TSyncSocket socket(TSyncSocket::kSockStream, false);
    socket.Connect(host, port, 0, timeoutMs);
    Clock::time_point deadline{};
    auto left = [&] {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      return static_cast<int>(ms < 1 ? 1 : ms);
    };
    // Each reply, continuation lines included, must arrive within the time-out.
    TMailReader reader([&]() -> std::string {
      if (Clock::now() >= deadline || !socket.CanRead(left()))
        throw EZtSyncSockError(IPLIB_READ, 0, "");
      return socket.ReadString(left());
    });
    auto reply = [&] {
      deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
      return SmtpReplyCode(ReadSmtpReply(reader));
    };
    if (reply() != 220) return hsBad;  // no QUIT after a refused greeting
    status = hsAlive;
    socket.SendString("HELO " + GetLocalHostName() + "\r\n", timeoutMs);
    int code = reply();
    // The end of a greeting that came late.
    if (code == 220) code = reply();
    if (code == 250) {
      if (!user.empty()) {
        socket.SendString("VRFY " + user + "\r\n", timeoutMs);
        const int verified = reply();
        status = verified == 250 || verified == 251 ? hsOk : hsBad;
      }
    } else {
      status = hsBad;
    }
    socket.SendString("QUIT\r\n", timeoutMs);
  } catch (const EZtSyncSockError& e) {
    status = SocketFailureStatus(e.IPLibError, status);
  } catch (const std::exception&) {
    status = hsUnknown;
  }
  return status;
}

void HandleSMTP(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("SMTP")) {
    reply = kNotAllowedReply;
    return;
  }
  const std::string target = GetLineN(params, 1, true);
  int32_t port = 0, timeout = 0;
  if (target.empty() || !IntField(GetLineN(params, 2, true), port) || port < 1 ||
      port > 65535 || !IntField(GetLineN(params, 3, true), timeout) || timeout < 1) {
    reply = kWrongParamReply;
    return;
  }
  // The user name goes on a command line: one with a line break would start a second command.
  const std::string user = GetLineN(params, 4, true);
  if (user.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    reply = kWrongParamReply;
    return;
  }
  const TElapsed elapsed;
  const uint8_t status = SmtpCheck(target, static_cast<uint16_t>(port), timeout, user);
  reply = "200\n" + std::to_string(status) + "\n" + std::to_string(elapsed.Ms());
  host.Fhost = target;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = status == hsAlive || status == hsOk || status == hsBad;
}

}  // namespace orvik
