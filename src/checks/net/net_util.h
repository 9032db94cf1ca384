// Pieces shared by the network test handlers: the enable flag, integer fields, elapsed time,
// the host record, random bytes and one UDP request-and-answer exchange that takes answers only
// from the peer it sent to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/socket.h>

#include "core/handlers.h"

namespace orvik {

inline constexpr const char* kNotAllowedReply = "600\noperation is not allowed";
inline constexpr const char* kWrongParamReply = "501\nWrong parameter";

// Whether the test family's enable flag (its key in "Active_EnabledTests") is on.
bool NetTestEnabled(const char* key);

// A request field as a 32-bit integer (decimal, or hex after "$" or "0x"); false otherwise.
bool IntField(const std::string& text, int32_t& value);

// Milliseconds since construction, rounded to the nearest integer (ties to even).
class TElapsed {
 public:
  TElapsed() : FStart(std::chrono::steady_clock::now()) {}
  int64_t Ms() const;

 private:
  std::chrono::steady_clock::time_point FStart;
};

// The host record after a test ran: the target text, its IPv4 address, the verdict.
void SetTestHost(TTestHostRec& host, const std::string& target, bool ok);

// Fills the buffer from the system's cryptographic random source.
void NetRandomBytes(void* buffer, std::size_t length);

// The current UTC time as a date-time (days since 1899-12-30).
double UtcNowDateTime();

// Closes a socket handle when it goes out of scope.
struct TSocketFd {
  int fd = -1;
  TSocketFd() = default;
  TSocketFd(const TSocketFd&) = delete;
  TSocketFd& operator=(const TSocketFd&) = delete;
  ~TSocketFd();
};

// Resolves a server text (with "::ipv4" / "::ipv6") for the port and socket type; false when
// it cannot be resolved.
bool ResolvePeer(const std::string& host, uint16_t port, int sockType, sockaddr_storage& out);

// Decides whether a datagram from the right peer is the awaited answer. Returning false drops
// it and the wait goes on.
using TDatagramFilter = std::function<bool(const unsigned char* data, int length)>;

struct TUdpExchange {
  std::string Host;  // may carry "::ipv4" / "::ipv6"
  uint16_t Port = 0;
  int TimeoutMs = 1000;  // the whole wait for an answer
  const void* Send = nullptr;
  int SendLen = 0;
  void* Recv = nullptr;
  int RecvCapacity = 0;  // below 1: only send
  TDatagramFilter Accept;
  // Text of the -2 result.
  const char* ResolveText = "Cannot resolve server name to IP address";
};

// Sends one datagram and waits up to the time-out for one answer from the address and port it
// was sent to; datagrams from anyone else, and those the filter refuses, are dropped. Returns
// the answer's length, the bytes sent when nothing is to be read, 0 "Timeout", -2 (resolve),
// -3 (socket), -4 (send) or -5 (receive, also an answer larger than the buffer) with the error
// text; the text is empty on success.
int UdpExchange(const TUdpExchange& request, std::string& errorText);

}  // namespace orvik
