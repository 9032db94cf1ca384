// "TEST-DNS": one DNS query (RFC 1035) over UDP or TCP, built here; the raw answer goes back to
// the server, which decodes and judges it.
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

inline constexpr int kDnsQueryBuffer = 4097;
inline constexpr int kDnsReplyBuffer = 4096;

// The name as DNS labels: each part between dots as a length byte and its bytes, then a zero
// byte; an empty part is a zero length byte. False (out untouched) when a part is longer than
// a length byte can say.
bool EncodeDnsName(const std::string& name, std::string& out);

// The query message: header with the ID, RD when recursion is asked for and one question of
// qtype, class IN; over TCP the 2-byte length comes first. False when it does not fit the
// 4097-byte query buffer or the name cannot be encoded.
bool BuildDnsQuery(const std::string& name, uint16_t id, uint16_t qtype, bool recursion,
                   bool tcp, std::string& out);

// Whether a message carries the query's ID (at least a whole ID must be there).
bool DnsAnswerMatches(const unsigned char* data, int length, uint16_t id);

// Sends the query and waits up to timeoutSec seconds for the answer with the same ID from the
// server's address (over TCP: the whole message the length prefix announces, prefix removed).
// Returns the answer's length in reply (at most kDnsReplyBuffer bytes), 0 "Timeout", or a
// negative code with errorText.
int DnsQuery(const std::string& name, const std::string& server, uint16_t port, uint16_t qtype,
             bool tcp, bool recursion, int timeoutSec, std::string& reply,
             std::string& errorText);

void HandleDNS(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
