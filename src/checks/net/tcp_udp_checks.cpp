#include "checks/net/tcp_udp_checks.h"

#include <algorithm>
#include <vector>

#include "checks/net/net_util.h"
#include "core/sync_socket.h"
#include "core/request_text.h"

namespace orvik {

namespace {

constexpr int kReceiveBuffer = 8192;

std::string Field(const std::string& params, int n) { return GetLineN(params, n, true); }

std::string SuccessReply(int64_t elapsedMs, const std::vector<char>& buffer, int count) {
  return "200\n" + std::to_string(elapsedMs) + "\n" +
         EscapeCRLF(std::string_view(buffer.data(), static_cast<size_t>(std::max(count, 0))));
}

std::string FailureReply(const std::string& errorText, int code) {
  return "301\n" + errorText + "\n" + std::to_string(code);
}

}  // namespace

void HandleTCP(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("TCP")) {
    reply = kNotAllowedReply;
    return;
  }
  const std::string target = Field(params, 1);
  int32_t port = 0, timeout = 0, toRead = 0;
  if (!IntField(Field(params, 2), port) || !IntField(Field(params, 3), timeout) ||
      !IntField(Field(params, 5), toRead)) {
    reply = kWrongParamReply;
    return;
  }
  const std::string data = UnescapeCRLF(GetLineN(params, 4, false));
  if (timeout == 0) timeout = 120000;
  toRead = std::min(toRead, kReceiveBuffer);
  if (target.empty()) {
    reply = "301\nunknown host";
    return;
  }
  std::vector<char> buffer(kReceiveBuffer);
  std::string errorText;
  TElapsed elapsed;
  int result = TcpRequest(target, static_cast<uint16_t>(port), timeout, data.data(), buffer.data(),
                          static_cast<int>(data.size()), toRead, errorText);
  int64_t ms = elapsed.Ms();
  if (result > 0) {
    reply = SuccessReply(ms, buffer, toRead < 1 ? 0 : result);
  } else {
    reply = FailureReply(errorText, result);
  }
  SetTestHost(host, target, result >= 0);
}

void HandleUDP(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("UDP")) {
    reply = kNotAllowedReply;
    return;
  }
  const std::string target = Field(params, 1);
  int32_t port = 0, timeout = 0, attempts = 0, toRead = 0;
  if (!IntField(Field(params, 2), port) || !IntField(Field(params, 3), timeout) ||
      !IntField(Field(params, 4), attempts) || !IntField(Field(params, 6), toRead)) {
    reply = kWrongParamReply;
    return;
  }
  const std::string data = UnescapeCRLF(GetLineN(params, 5, false));
  // No attempt at all, or nothing to send, is no test.
  if (attempts < 1 || data.empty()) {
    reply = kWrongParamReply;
    return;
  }
  if (target.empty()) {
    reply = "301\nunknown host";
    return;
  }
  int seconds = std::max(timeout / 1000, 1);
  toRead = std::min(toRead, kReceiveBuffer);
  std::vector<char> buffer(kReceiveBuffer);
  TUdpExchange x;
  x.Host = target;
  x.Port = static_cast<uint16_t>(port);
  x.TimeoutMs = seconds * 1000;
  x.Send = data.data();
  x.SendLen = static_cast<int>(data.size());
  x.Recv = buffer.data();
  x.RecvCapacity = toRead;
  std::string errorText;
  int result = 0;
  int64_t ms = 0;
  for (int i = 0; i < attempts; ++i) {
    TElapsed elapsed;
    result = UdpExchange(x, errorText);
    ms = elapsed.Ms();
    if (result >= 1 || result == -1 || result == -2 || result == -3) break;
  }
  if (result >= 1) {
    reply = SuccessReply(ms, buffer, toRead < 1 ? 0 : result);
  } else {
    reply = FailureReply(errorText, result);
  }
  SetTestHost(host, target, result >= 0);
}

}  // namespace orvik
