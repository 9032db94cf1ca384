// Name resolution and the cached local host name and address.
//
// Address families in the arguments and results of these routines use the socket library's
// numbering that the agents' requests carry: 0 unspecified, 2 IPv4, 23 IPv6. Socket addresses
// are this system's own (sockaddr_storage with AF_INET or AF_INET6), ready for connect().
// IPv4 addresses travel as 32-bit values in network byte order unless a routine says otherwise.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvik {

inline constexpr int kAfUnspec = 0;
inline constexpr int kAfInet = 2;
inline constexpr int kAfInet6 = 23;

// Host names may carry "::ipv4" or "::ipv6" while this is on; both agents switch it on at
// start-up.
extern std::atomic<bool> HostSuffixSwitch;
// Set when only IPv4 lookups are available (see UseIPv4OnlyResolver); a forced IPv6 then
// fails at once.
extern std::atomic<bool> IPv4OnlyResolver;

// Socket library start and stop. Nothing needs starting here; kept so that start-up code keeps
// its shape. StopWinSock also clears the cached local name.
bool StartWinSock();
void StopWinSock();

// The first label (the text before the first ".") of this machine's host name, or of the name
// of its first address when the system has no host name; cached: reused while under 1000 ms
// old, or under 5000 ms old when not empty.
std::string GetLocalHostName();
// True when `host` names this machine, letter case and a trailing root dot ("vm.", "127.0.0.1.")
// aside. Decided at once, without the resolver: ".", "localhost", its host name and the first label
// of it, the names the hosts file gives any of its addresses (a loopback address included), each
// exactly as the file writes it, and the address of any of its interfaces (dotted IPv4, IPv6 in
// any text form), read from the system and reused for a second (the hosts file is looked at at
// every call and read again when it has changed, so that a change to it counts at once). Names only
// DNS gives (the fully qualified name a lookup of the host name reports, the name of its first
// address, and the first label of either where a lookup of that label itself gives one of this
// machine's addresses) count once they have been learnt and only while a lookup that gave one of
// this machine's addresses answered less than the freshness window (five seconds) ago: a thread
// of their own looks them up at start and again when another name is asked for five
// seconds after its last round; a learnt name asked for once its confirmation is older than half
// the window is looked up again beside, and one whose confirmation is older than the window waits
// for that lookup, at most three seconds after it began, and counts only when it confirmed the
// name. A lookup that gives another machine's address, or none, makes the name another machine's.
// A loopback name is never learnt as the fully qualified name, nor the name of a loopback first
// address.
// The empty text is no name here: each caller's own rule decides what it means.
bool IsOwnMachineName(std::string_view host);
// Starts learning the names DNS gives this machine (see IsOwnMachineName); both agents call it
// at start-up, with where a hosts file too large to be read whole is reported (their log).
// Returns at once.
void StartOwnNameLearning(std::function<void(const std::string& line)> report = {});
// Sets how long a learnt name counts after the lookup that confirmed it answered; five seconds
// unless set, which a zero or negative window restores. For tests.
void SetOwnNameFreshness(std::chrono::milliseconds window);
// A host name without the root's dot at its end ("vm." is "vm"); "." itself and a text that
// ends in two dots stay as they are.
std::string_view WithoutRootDot(std::string_view host);
// An address written with the root's dot ("127.0.0.1.") without it; any other text as it is.
std::string WithoutLiteralRootDot(const std::string& host);
// Waits until no lookup of learning or confirming is running, at most `timeout`; false on
// time-out.
bool WaitOwnNameLearning(std::chrono::milliseconds timeout);
// This machine's first IPv4 address (network order), 127.0.0.1 when it has none; cached for
// 500 ms.
uint32_t GetLocalIP();
// Forgets the cached values and the learnt names (a round still running is disregarded), so
// that the next calls look up again.
void ResetLocalCaches();

// Dotted decimal of an address in network order (first byte on the wire first).
std::string IPToStr(uint32_t networkOrder);
// Dotted decimal of an address already in host order.
std::string HostIPToStr(uint32_t hostOrder);
// The IPv4 address of a host in network order: a dotted literal directly, this machine's own
// names as in ResolveAddr, otherwise the first address of an IPv4 lookup. 0xFFFFFFFF for an
// empty text and when the lookup fails.
uint32_t ResolveIPv4(const std::string& host);

bool IsIPv4Literal(const std::string& text);
bool IsIPv6Literal(const std::string& text);

// While HostSuffixSwitch is on: removes the first "::ipv4" (giving 2) or, when there is none,
// the first "::ipv6" (giving 23); case matters. Otherwise 0 and the text stays as it is.
template <class S>
int ParseFamilySuffix(S& host) {
  if (!HostSuffixSwitch.load()) return kAfUnspec;
  using C = typename S::value_type;
  static constexpr C k4[] = {':', ':', 'i', 'p', 'v', '4', 0};
  static constexpr C k6[] = {':', ':', 'i', 'p', 'v', '6', 0};
  auto pos = host.find(k4);
  if (pos != S::npos) {
    host.erase(pos, 6);
    return kAfInet;
  }
  pos = host.find(k6);
  if (pos != S::npos) {
    host.erase(pos, 6);
    return kAfInet6;
  }
  return kAfUnspec;
}

// Resolves a host to its first socket address, IPv4 tried before IPv6 when the family is 0.
// An address written with the root's dot is that address. This machine's own names give its own
// addresses without asking the resolver: ".", the host name, the first label of it and a name
// IsOwnMachineName has learnt and still counts (each also with a root dot) the addresses of its
// interfaces, as for the empty text (a host name or label that is one of the loopback's names,
// as an unnamed machine's "localhost.localdomain", excepted: it stands for the loopback address
// as "localhost" does), and so does the host name's fully qualified name that the hosts file
// gives (the first name of its line, unless a loopback name such as "localhost" or
// "localhost.localdomain"); the other names the hosts file gives this machine's addresses the
// addresses it gives them, and "localhost", where the file does not name it, the loopback
// address. Only when the name stands for no address of the family is it looked up.
// Returns 0 or an error code in the socket library's numbering (11001 for an unknown host); on
// failure `out` is left as it was.
int ResolveAddr(const std::string& host, uint16_t port, int sockType, int flags,
                sockaddr_storage& out, int family);
// ResolveAddr after the host's family suffix (which overrides `family`) is taken off. A forced
// IPv6 while IPv4OnlyResolver is set returns 1 without a lookup.
int ResolveHost(const std::string& host, sockaddr_storage& out, int family);
// The address of a host as text (dotted IPv4, compressed lower-case IPv6); literals unchanged;
// empty on any failure.
std::string ResolveHostText(const std::string& host, int family);
// The name of a host's address; the input text unchanged when a step fails.
std::string ReverseLookup(const std::string& host, int family);
// The name of this machine's first address; this machine's own name when its address has no
// name registered.
std::string ReverseLookupLocal(int family);
// This machine's first IPv4 address (network order), 127.0.0.1 when there is none.
uint32_t GetLocalAddress();
// Dotted IPv4, IPv6 text, or "UNSPEC" for any other family.
std::string SockAddrToStr(const sockaddr_storage& addr);

// Puts the IPv4-only resolver in place of the system's and sets IPv4OnlyResolver. Only for
// systems whose socket library lacks the modern lookups, and for tests.
void UseIPv4OnlyResolver();

}  // namespace orvik
