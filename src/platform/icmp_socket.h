// ICMP echo over the system's sockets: a datagram ICMP socket where the system admits the
// process's group (net.ipv4.ping_group_range), else a raw socket (root or CAP_NET_RAW).
//
// One call sends one echo request and waits for the answer that belongs to it: an echo reply
// with our identifier and sequence from the target, or an ICMP error (time exceeded,
// unreachable, ...) that quotes our request. Everything else the socket sees is ignored.
// Statuses are the IP status numbers of the agents (0 success, 110xx).
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace orvik::platform {

inline constexpr uint32_t kIpSuccess = 0;
inline constexpr uint32_t kIpDestNetUnreachable = 11002;
inline constexpr uint32_t kIpDestHostUnreachable = 11003;
inline constexpr uint32_t kIpDestProtUnreachable = 11004;
inline constexpr uint32_t kIpDestPortUnreachable = 11005;
inline constexpr uint32_t kIpPacketTooBig = 11009;
inline constexpr uint32_t kIpRequestTimedOut = 11010;
inline constexpr uint32_t kIpBadRequest = 11011;
inline constexpr uint32_t kIpBadRoute = 11012;
inline constexpr uint32_t kIpTtlExpiredTransit = 11013;
inline constexpr uint32_t kIpTtlExpiredReassem = 11014;
inline constexpr uint32_t kIpParamProblem = 11015;
inline constexpr uint32_t kIpSourceQuench = 11016;
inline constexpr uint32_t kIpGeneralFailure = 11050;

// The don't-fragment bit of the echo options' flags.
inline constexpr uint8_t kIpFlagDontFragment = 0x02;

struct TIcmpEcho {
  sockaddr_storage Target{};  // AF_INET or AF_INET6
  uint8_t Ttl = 255;
  int DataSize = 32;  // bytes of echo data
  uint8_t DataByte = 0xA7;
  int TimeoutMs = 1000;
  uint8_t Flags = 0;
};

struct TIcmpAnswer {
  uint32_t Status = kIpGeneralFailure;
  sockaddr_storage From{};  // who answered (the target, or the router that reported)
  double RoundTripMs = 0;
  int SystemError = 0;      // errno of a socket failure (status 11050)
  // No ICMP socket could be opened: SystemError is the raw socket's errno, DatagramError the
  // datagram socket's.
  bool NoSocket = false;
  int DatagramError = 0;
};

// Sends the echo and waits up to its time-out. Never throws.
TIcmpAnswer SendIcmpEcho(const TIcmpEcho& echo);

// Whether two socket addresses name the same host (family and address; ports not compared).
bool SameHostAddress(const sockaddr_storage& a, const sockaddr_storage& b);

// Whether an ICMP socket of the family (AF_INET, AF_INET6) can be opened by this process.
bool IcmpSocketAvailable(int family);

// Judges one packet read from a raw IPv4 ICMP socket (IP header first) or, with ipHeader
// false, from an ICMPv6 or datagram socket (ICMP header first), for the echo with identifier
// id (ignored when checkId is false) and sequence seq sent to target. Returns the status, or
// -1 when the packet does not belong to that echo. `from` is the packet's sender.
int MatchIcmpAnswer(const unsigned char* data, int length, bool ipHeader, int family,
                    const sockaddr_storage& target, const sockaddr_storage& from, uint16_t id,
                    uint16_t seq, bool checkId);

}  // namespace orvik::platform
