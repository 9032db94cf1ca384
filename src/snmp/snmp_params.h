// The SNMP block of a request's parameter lines, which fills the settings of one SNMP query,
// and the texts under which an SNMP target is reported in a test's host record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "snmp/snmp_tool.h"

namespace orvik {

// Reads the 12 lines from line n (14 when the version is 2 or more: the two cached digests
// follow, hex-escaped) into rec. lastLine is the block's last line, after which the handler
// reads its own lines. False with errorText "501\nWrong parameter" when a numeric line is not
// an integer or the retry count is 0; the fields read before stay set. A numeric line that is
// not an integer is also given back in badNumber when it is asked for.
bool ParseSnmpParams(TSnmpToolRec& rec, std::string_view params, int n, int& lastLine,
                     std::u16string& errorText, std::optional<std::string>* badNumber = nullptr);

// The host record's user text (the version's code as a character, then the community or
// user name) and password text (for version 3: the authentication type's code as a
// character, then the password; else empty).
void SnmpAuthStrings(const TSnmpToolRec& rec, std::string& user, std::string& password);

}  // namespace orvik
