// "TEST-NTP": one SNTP request (retried when lost) and the server's transmit time beside the
// agent's UTC.
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

inline constexpr int kSntpPacket = 48;

// Seconds and fraction of an NTP timestamp as read from the packet, as a date-time. Seconds
// below 2^31 belong to the era that starts in 2036. The fraction is kept to 1/10000 s.
double NtpToDateTime(uint32_t seconds, uint32_t fraction);

// Judges an answer to a request whose transmit timestamp was `origin` (8 bytes): its length
// when it is sound (serverTime set), -101 for one shorter than a packet or not answering our
// request, -100 when the server says its clock is not synchronised.
int CheckSntpReply(const unsigned char* data, int length, const unsigned char* origin,
                   double& serverTime, std::string& errorText);

// Asks host:port up to `attempts` times (at least once) while answers are lost. Returns the
// answer's length, -100, -101, or the code of the exchange (0 time-out, -2, -3, -4, -5).
int SntpQuery(const std::string& host, uint16_t port, int timeoutSec, int attempts,
              double& serverTime, std::string& errorText);

void HandleNTP(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
