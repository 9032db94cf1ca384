// ICMP echo for the ping test, the trace route test and host probing: single echoes over IPv4
// or IPv6 with the IP status numbers and their texts, and TTraceRoute6, the hop-by-hop echo
// loop.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/exceptions.h"

namespace orvik {

class EICMPError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// One echo to an IPv4 address in network byte order; the IP status (0 on success).
uint32_t IcmpEcho4(uint32_t address, uint8_t ttl, int size, int timeoutMs, uint8_t flags);
// One echo to an IPv4 or IPv6 socket address; the IP status.
uint32_t IcmpEcho(const sockaddr_storage& address, uint8_t ttl, int size, int timeoutMs,
                  uint8_t flags);
std::string IcmpStatusText(uint32_t code);

class TTraceRoute6 {
 public:
  // (sender, hop number, hop address, time in ms)
  using TRouteEvent6 =
      std::function<void(TTraceRoute6& sender, int hop, const sockaddr_storage& addr, int ms)>;
  // (sender, code, text)
  using TOnError = std::function<void(TTraceRoute6& sender, int code, const std::string& text)>;

  TTraceRoute6() = default;
  virtual ~TTraceRoute6() = default;

  // Probes hops 1 .. TimeToLive until the target answers or Terminate is called.
  virtual void Action();
  void Terminate() { f_terminated = true; }

  uint8_t Blocksize = 64;
  int Timeout = 5000;
  uint8_t TimeToLive = 255;
  int Retries = 0;  // attempts per hop; 0 behaves as 1
  sockaddr_storage Sin{};
  TRouteEvent6 OnRoute;
  TOnError OnError;
  bool ThreadMode = true;

  const std::vector<std::string>& Route() const { return f_route; }
  int Hop() const { return fHop; }
  bool TargetReached() const { return FTargetReached; }

 protected:
  int fHop = 0;
  bool f_terminated = false;
  bool FTargetReached = false;
  std::vector<std::string> f_route;
};

}  // namespace orvik
