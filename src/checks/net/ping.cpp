#include "checks/net/ping.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "checks/net/icmp.h"
#include "checks/net/net_util.h"
#include "common/name_resolution.h"
#include "core/answer_watch.h"
#include "core/request_text.h"

namespace orvik {

namespace {

std::mutex& RmcpLock() {
  static std::mutex m;
  return m;
}

TRmcpPing& RmcpHook() {
  static TRmcpPing hook;
  return hook;
}

int64_t RoundHalfEven(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

}  // namespace

void SetRmcpPingHost(TRmcpPing ping) {
  std::lock_guard<std::mutex> g(RmcpLock());
  RmcpHook() = std::move(ping);
}

std::string PingStatistics(int sent, const std::vector<int>& answeredMs, int timeoutMs) {
  const int answered = static_cast<int>(answeredMs.size());
  int64_t sum = 0;
  int largest = 0, smallest = -1;
  for (int t : answeredMs) {
    sum += t;
    largest = std::max(largest, t);
    smallest = smallest < 0 ? t : std::min(smallest, t);
  }
  int64_t deviation;
  if (answered >= 2) {
    const int64_t mean = RoundHalfEven(static_cast<double>(sum) / answered);
    double squares = 0;
    for (int t : answeredMs) squares += static_cast<double>((t - mean) * (t - mean));
    deviation = RoundHalfEven(std::sqrt(squares / (answered - 1)));
  } else {
    deviation = sent >= 2 ? RoundHalfEven(timeoutMs * 1.5) : -1;
  }
  const int64_t average = answered > 0 ? sum / answered : 0;
  return "200\n" + std::to_string(sent) + "\n" + std::to_string(answered) + "\n" +
         std::to_string(answered > 0 ? smallest : 0) + "\n" + std::to_string(largest) + "\n" +
         std::to_string(average) + "\n" + std::to_string(deviation);
}

bool TPingIpmiRec::RunPing(std::string& reply, int& answered) {
  answered = 0;
  sockaddr_storage address{};
  if (host.empty() || ResolveHost(host, address, kAfUnspec) != 0) {
    reply = "301\nunknown host";
    return false;
  }
  if (IpmiMode) {
    const uint16_t port = htons(static_cast<uint16_t>(Port));
    if (address.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6&>(address).sin6_port = port;
    } else {
      reinterpret_cast<sockaddr_in&>(address).sin_port = port;
    }
  }
  TPingProbe probe = Probe;
  if (!probe) {
    if (IpmiMode) {
      TRmcpPing rmcp;
      {
        std::lock_guard<std::mutex> g(RmcpLock());
        rmcp = RmcpHook();
      }
      const int timeout = TimeOut;
      probe = [rmcp, timeout](const sockaddr_storage& a) { return rmcp && rmcp(a, timeout) == 1; };
    } else {
      const int timeout = TimeOut, size = Size;
      const uint8_t flags = Flags;
      probe = [=](const sockaddr_storage& a) { return IcmpEcho(a, 255, size, timeout, flags) == 0; };
    }
  }
  int sent = 0;
  std::vector<int> times;
  times.reserve(Retries > 0 ? static_cast<size_t>(Retries) : 0);
  for (int i = 0; i < Retries; ++i) {
    // The series ends once its caller has gone: nobody would read its statistics.
    if (AnswerGone()) {
      reply = std::string("301\n") + kAnswerGoneAnsiText;
      return false;
    }
    ++sent;
    const auto start = std::chrono::steady_clock::now();
    bool ok = probe(address);
    bool counted = false;
    if (ok) {
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      const int64_t rounded = RoundHalfEven(ms);
      if (rounded <= TimeOut) {
        times.push_back(static_cast<int>(rounded));
        counted = true;
      }
    }
    if ((counted && mode == "2") || (!counted && mode == "3")) break;
    if (i + 1 < Retries && PingDelay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(PingDelay));
    }
  }
  answered = static_cast<int>(times.size());
  reply = PingStatistics(sent, times, TimeOut);
  return true;
}

void HandlePing(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("Ping")) {
    reply = kNotAllowedReply;
    return;
  }
  auto field = [&](int n) { return GetLineN(params, n, true); };
  TPingIpmiRec rec;
  rec.mode = field(1);
  rec.host = field(2);
  int32_t flags = 0, delay = 90;
  const int lfs = CountLines(params);
  if (!IntField(field(3), rec.TimeOut) || !IntField(field(4), rec.Size) ||
      !IntField(field(5), rec.Retries) || (lfs > 5 && !IntField(field(6), flags)) ||
      (lfs > 6 && !IntField(field(7), delay))) {
    reply = kWrongParamReply;
    return;
  }
  rec.Flags = static_cast<uint8_t>(flags);
  rec.PingDelay = delay;
  int answered = 0;
  if (rec.RunPing(reply, answered)) SetTestHost(host, rec.host, answered > 0);
}

void HandleIpmiPing(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("RmcpPing")) {
    reply = kNotAllowedReply;
    return;
  }
  auto field = [&](int n) { return GetLineN(params, n, true); };
  TPingIpmiRec rec;
  rec.IpmiMode = true;
  rec.mode = field(1);
  rec.host = field(2);
  if (!IntField(field(3), rec.Port) || !IntField(field(4), rec.TimeOut) ||
      !IntField(field(5), rec.Retries) || !IntField(field(6), rec.PingDelay)) {
    reply = kWrongParamReply;
    return;
  }
  int answered = 0;
  if (rec.RunPing(reply, answered)) SetTestHost(host, rec.host, answered > 0);
}

}  // namespace orvik
