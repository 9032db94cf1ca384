// The e-mail search test ("TEST-EMail"): watches a mailbox, over IMAP or POP3, for messages
// that match a "bad" filter and optionally a "good" one, and reports the newest (or, in
// all-events mode, the oldest) match that arrived since the last run. The agent keeps no state:
// the server sends the date of the last message already looked at and gets the new one back.
// Matched messages can be deleted.
#pragma once

#include <cstdint>
#include <string>

#include "common/server_vocabulary.h"
#include "core/handlers.h"

namespace orvik {

// Bodies kept for the reply and the display modes.
inline constexpr std::size_t kMailBodyKept = 16384;

// Runs one search. results must hold the parameters' last mail date on entry (the handler
// copies the parameters); it receives the reported message and the new last mail date, also
// what was set before a failure. Returns the status (THostStatus): 7, 8 or 15 by the ok mode,
// 4 unresolved host, 2 time-out or refused connection, 3 other failures with their text. text
// is what the display mode shows, or the failure's text; more is set in all-events mode when
// further matches wait.
uint8_t EmailSearchTest(const TEmailTestRec& params, TEmailTestRec& results, std::string& text,
                        bool& more);

void HandleEMail(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
