// The WebDAV quota test ("TEST-WDavSpace"): a PROPFIND for the quota properties of RFC 4331
// (bytes available and bytes used) of a collection; the server judges the two numbers.
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

// Replies "200\n" + available + "\n" + used, "301\n" + error text, "501\nWrong parameter" or
// "600\ntest is not allowed".
std::string HandleWDavSpace(const std::string& params);

// Sends the PROPFIND (always on the secure road's rules, whatever the scheme) and reads the
// answer; true when both numbers were read.
bool WebDavQuota(const std::string& url, const std::string& extraHeaders, const std::string& user,
                 const std::string& password, int32_t timeout, int64_t& used, int64_t& available,
                 std::string& error);

// Reads a multi-status answer: the two quota properties of the DAV: namespace, whatever prefix
// the server gives it. error: "invalid number", "no data available" (with the property's
// status when that is not 200 OK), "no quota?" (empty properties), or empty on success.
bool ReadQuotaAnswer(const std::string& answer, int64_t& used, int64_t& available,
                     std::string& error);

}  // namespace orvik
