// The SMTP test: greeting, HELO and, optionally, VRFY of one user.
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

class TMailReader;

// The reply code of a server answer: its first three characters as a number, 0 when they are
// not one.
int SmtpReplyCode(const std::string& answer);

// Reads one whole SMTP reply (its continuation lines "ddd-" up to the final "ddd " line) and
// returns it with CR LF line ends; raises EMailError when it grows beyond a few hundred lines.
std::string ReadSmtpReply(TMailReader& reader);

// Status of the session: 1 greeting and HELO accepted, 7 the user verified, 8 refused, 2 no
// answer in time, 3 other failures, 4 unresolved host. Never throws.
uint8_t SmtpCheck(const std::string& host, uint16_t port, int32_t timeoutMs,
                  const std::string& user);

void HandleSMTP(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
