// The filters of the e-mail search test: the filter block of a request, and the rules that
// decide whether a message's sender, recipients, subject and body match one. All texts are
// 8-bit in the agent's ANSI code page; subjects and bodies arrive decoded (mail_decode.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/server_vocabulary.h"

namespace orvik {

// Reads one filter block from the front of the request text and removes it: 14 lines, or 18
// when the body check mode (line 14) is 2 (XML). False, text unchanged, when a line that must
// be a number is not.
bool ParseMailFilter(std::string& request, TMailFilter& filter);

// Plain-pattern match of a sender or recipient text, without regard to letter case. The first
// occurrence of the pattern is judged: it must start the text or follow a blank, ",", ";" or
// "<" (unless the pattern starts with "*", which may match anywhere), and end the text or be
// followed by ",", ";" or ">". An empty pattern, or "*" alone, matches.
bool AddressMatches(std::string_view text, std::string_view pattern);

// The sender, recipient and subject checks of a filter, each only when its flag is set.
// recipients holds the texts tried one by one (each address of the message, or the whole To
// header); the check fails when none matches, also when there is none.
bool HeadersMatch(const TMailFilter& filter, const std::string& sender,
                  const std::vector<std::string>& recipients, const std::string& subject);

// The body check of a filter. lineNo is the line (from 1) where a string or condition match
// was found, 0 otherwise; an XML check leaves its value text in xmlValue. A body check mode
// other than 0, 1 and 2 never matches.
bool BodyMatches(const TMailFilter& filter, const std::string& body, int& lineNo,
                 std::string& xmlValue);

// Text for a quoted IMAP search string: "\" and '"' get a backslash in front. False when the
// text holds anything but printable ASCII (CR, LF, NUL, other controls, 8-bit bytes): such
// text is never sent to the server and must be matched locally.
bool QuoteSearchText(std::string_view text, std::string& quoted);

// The IMAP search criteria of a later run of the e-mail test: "SINCE" the day before the last
// mail date, then FROM, TO, SUBJECT and BODY for the plain-pattern checks the server can apply
// (those of the bad filter, and of the good filter too when it is in use). The server's
// searches are substring matches, looser than the local rules, so they only narrow the search:
// every filter check still runs locally on what the server returns.
std::string ImapSearchCriteria(const TEmailTestRec& params);

}  // namespace orvik
