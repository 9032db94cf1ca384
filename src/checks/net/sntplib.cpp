#include "checks/net/sntplib.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "checks/net/net_util.h"
#include "core/request_text.h"

namespace orvik {

namespace {

constexpr int kReplyBuffer = 1024;

uint32_t BE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

double NtpToDateTime(uint32_t seconds, uint32_t fraction) {
  uint64_t full = seconds;
  if (seconds < 0x80000000u) full += 0x100000000ull;
  double part = std::trunc(static_cast<double>(fraction) / 4294967295.0 * 10000.0) / 10000.0;
  return (static_cast<double>(full) + part) / 86400.0 + 2.0;
}

int CheckSntpReply(const unsigned char* data, int length, const unsigned char* origin,
                   double& serverTime, std::string& errorText) {
  if (length < kSntpPacket || std::memcmp(data + 24, origin, 8) != 0) {
    errorText = "incorrect reply packet";
    return -101;
  }
  const uint32_t seconds = BE32(data + 40), fraction = BE32(data + 44);
  if ((data[0] >> 6) == 3 || (seconds == 0 && fraction == 0)) {
    errorText = "server's clock not synchronized";
    return -100;
  }
  serverTime = NtpToDateTime(seconds, fraction);
  errorText.clear();
  return length;
}

int SntpQuery(const std::string& host, uint16_t port, int timeoutSec, int attempts,
              double& serverTime, std::string& errorText) {
  unsigned char request[kSntpPacket] = {};
  request[0] = 0x0B;
  unsigned char reply[kReplyBuffer];
  TUdpExchange x;
  x.Host = host;
  x.Port = port;
  x.TimeoutMs = std::max(timeoutSec, 0) * 1000;
  x.Send = request;
  x.SendLen = kSntpPacket;
  x.Recv = reply;
  x.RecvCapacity = kReplyBuffer;
  int result = 0;
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    // A fresh random transmit time per request; the answer must quote it back.
    NetRandomBytes(request + 40, 8);
    result = UdpExchange(x, errorText);
    if (result > 0) return CheckSntpReply(reply, result, request + 40, serverTime, errorText);
    if (result != 0 && result != -4 && result != -5) break;
  }
  return result;
}

void HandleNTP(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("NTP")) {
    reply = kNotAllowedReply;
    return;
  }
  auto field = [&](int n) { return GetLineN(params, n, true); };
  const std::string target = field(1);
  int32_t port = 0, timeout = 0, attempts = 0;
  if (!IntField(field(2), port) || !IntField(field(3), timeout) ||
      !IntField(field(4), attempts) || timeout < 1 || attempts < 1) {
    reply = kWrongParamReply;
    return;
  }
  double serverTime = 0;
  std::string errorText;
  TElapsed elapsed;
  int result = SntpQuery(target, static_cast<uint16_t>(port), timeout, attempts, serverTime,
                         errorText);
  const int64_t ms = elapsed.Ms();
  const double now = UtcNowDateTime();
  if (result < 1) serverTime = 0;
  reply = "200\n" + std::to_string(result) + "\n" + std::to_string(ms) + "\n" +
          DateTimeToStamp(now) + "\n" + DateTimeToStamp(serverTime);
  SetTestHost(host, target, result > 0);
}

}  // namespace orvik
