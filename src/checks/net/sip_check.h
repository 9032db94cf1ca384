// The SIP test ("TEST-SIP"): a series of OPTIONS pings (REGISTER until one is answered when a
// password is given) over UDP, TCP or TLS, one digest challenge answered, and the answer times.
#pragma once

#include <cstdint>
#include <string>

namespace orvik {

struct TSipResult {
  int32_t Answered = 0;
  int32_t Average = 0;    // ms
  int32_t Maximum = 0;    // ms
  int32_t Deviation = 0;  // ms
  std::string Answer;     // the first answer with status 200, else the last one
  std::string Error;      // why the last request failed, or why credentials were held back
};

// Runs the series. count <= 0 runs nothing. The TLS flag counts only with TCP. Over TLS the
// digest challenge is answered only when the server is trusted (verified, or the certificate
// pinned for host and port at the first contact).
TSipResult SipPing(const std::string& host, uint16_t port, const std::string& extraHeaders,
                   const std::string& user, const std::string& password, bool tcp, bool tls,
                   int32_t timeout, int32_t count, int32_t interval);

// The status of a SIP answer: its second blank-separated word ("200" of "SIP/2.0 200 OK").
std::string SipStatus(const std::string& answer);

// Lines: host, user, password, extra headers (CR LF as "%0D%0A"), port, time-out (ms), count,
// TCP flag, TLS flag, interval (ms).
std::string HandleSIP(const std::string& params);

}  // namespace orvik
