#include "checks/net/icmp.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>

#include "common/name_resolution.h"
#include "common/system_helpers.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/service_mode.h"
#include "platform/icmp_socket.h"

namespace orvik {

namespace {

std::atomic<bool> gNoSocketLogged{false};

// One line in the failure log, the first time the process can open no ICMP socket at all, so
// that echoes that all fail with 11050 (and count as lost) are not taken for a dead host without
// a word. Once per process: a capability given to the program file takes effect only when it is
// started again.
void NoteNoSocket(const platform::TIcmpAnswer& answer) {
  if (!answer.NoSocket || gNoSocketLogged.exchange(true)) return;
  std::string range;
  std::getline(std::ifstream("/proc/sys/net/ipv4/ping_group_range"), range);
  std::replace(range.begin(), range.end(), '\t', ' ');  // a TAB separates the log's fields
  // The group range counts from the next socket on; the capability from the next start.
  WriteCapabilityLine("ICMP", "cap_net_raw", [&](const std::string& advice) {
    return "Cannot open an ICMP socket (datagram socket: " +
           GetSysErrorTextA(static_cast<uint32_t>(answer.DatagramError)) +
           ", raw socket: " + GetSysErrorTextA(static_cast<uint32_t>(answer.SystemError)) +
           "); every ICMP echo fails with 11050 \"General failure\" and counts as lost. Give the "
           "agent " +
           advice + ", then start it again, or let its group " + std::to_string(getegid()) +
           " use datagram ICMP sockets (net.ipv4.ping_group_range, now \"" + TrimText(range) +
           "\")";
  });
}

platform::TIcmpAnswer Echo(const sockaddr_storage& address, uint8_t ttl, int size, int timeoutMs,
                           uint8_t flags) {
  platform::TIcmpEcho e;
  e.Target = address;
  e.Ttl = ttl;
  e.TimeoutMs = timeoutMs;
  e.Flags = flags;
  if (address.ss_family == AF_INET6) {
    // IPv6 echoes carry 12 bytes more, of the character '7'.
    e.DataSize = size + 12;
    e.DataByte = '7';
  } else {
    e.DataSize = size;
    e.DataByte = 0xA7;
  }
  platform::TIcmpAnswer answer = platform::SendIcmpEcho(e);
  NoteNoSocket(answer);
  return answer;
}

}  // namespace

uint32_t IcmpEcho4(uint32_t address, uint8_t ttl, int size, int timeoutMs, uint8_t flags) {
  sockaddr_storage s{};
  auto& sin = reinterpret_cast<sockaddr_in&>(s);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  return Echo(s, ttl, size, timeoutMs, flags).Status;
}

uint32_t IcmpEcho(const sockaddr_storage& address, uint8_t ttl, int size, int timeoutMs,
                  uint8_t flags) {
  if (address.ss_family != AF_INET6) {
    return IcmpEcho4(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr, ttl, size,
                     timeoutMs, flags);
  }
  return Echo(address, ttl, size, timeoutMs, flags).Status;
}

std::string IcmpStatusText(uint32_t code) {
  static const char* const kTexts[] = {
      "Buffer too small",          "Destination network unreachable",
      "Destination host unreachable", "Destination protocol unreachable",
      "Destination port unreachable", "No resources",
      "Bad options",               "IP hw error",
      "IP packet too big",         "Request timed out",
      "Bad request",               "Bad route",
      "TTL expired in transit",    "TTL expired reassem",
      "IP param problem",          "IP source quench",
      "IP option too big",         "Bad destination",
      "IP address deleted",        "IP sepc MTU change",
      "IP MTU change",             "IP unload",
  };
  if (code == 0) return "Success";
  if (code >= 11001 && code <= 11022) return kTexts[code - 11001];
  if (code == 11050) return "General failure";
  if (code == 11255) return "IP pending";
  return "Unknown Error";
}

void TTraceRoute6::Action() {
  fHop = 0;
  FTargetReached = false;
  const int family = Sin.ss_family;
  if (family == 0) {
    if (OnError) OnError(*this, 11018, "Bad destination");
    return;
  }
  f_terminated = false;
  f_route.clear();
  if (family != AF_INET && family != AF_INET6) return;
  if (!platform::IcmpSocketAvailable(family)) throw EICMPError("No ICMP.DLL found");
  const int attempts = Retries < 1 ? 1 : Retries;
  for (int i = 0; i < TimeToLive;) {
    if (f_terminated) break;
    fHop = i + 1;
    platform::TIcmpAnswer answer;
    for (int a = 0; a < attempts; ++a) {
      answer = Echo(Sin, static_cast<uint8_t>(i + 1), Blocksize, Timeout, 0);
      if (answer.Status != platform::kIpRequestTimedOut) break;
    }
    ++i;
    if (answer.Status == platform::kIpRequestTimedOut ||
        answer.Status == platform::kIpGeneralFailure) {
      if (OnError) OnError(*this, static_cast<int>(answer.Status), IcmpStatusText(answer.Status));
      continue;
    }
    const bool fromTarget = platform::SameHostAddress(answer.From, Sin);
    if (answer.Status == 0 && fromTarget) {
      FTargetReached = true;
      f_terminated = true;
    }
    const int ms = static_cast<int>(std::nearbyint(answer.RoundTripMs));
    if (family == AF_INET6) {
      // Every IPv6 answer is a hop, whatever its status.
      if (answer.Status == 11001) f_terminated = true;
    } else if (answer.Status != 0 && answer.Status != platform::kIpTtlExpiredTransit) {
      continue;
    }
    f_route.push_back(SockAddrToStr(answer.From));
    if (OnRoute) OnRoute(*this, i, answer.From, ms);
  }
}

}  // namespace orvik
