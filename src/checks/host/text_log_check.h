// The text log test ("TEST-TextLog2" for 8-bit logs, "TEST-TextLog3" for logs in UTF-8,
// UTF-16 or UTF-32): new lines of a growing file that match one or two filters. The server
// carries the read position, the size and the change stamp from one run to the next.
#pragma once

#include <cstdint>
#include <string>

#include "common/server_vocabulary.h"
#include "core/handlers.h"

namespace orvik {

struct TTextLogState {
  int64_t Position = 0;
  int64_t Size = 0;  // 0: no run yet
  int64_t Stamp = 0;
};

// One run over a file (request path): encoding 0 reads 8-bit text, 1 to 5 the encodings of
// "TEST-TextLog3", whose filter texts are hex UTF-16. Result -1 (error set), 0 (no match) or
// the match offset; `matched` is the matched line in UTF-16.
int64_t SearchTextLog(const std::string& path, int encoding, TTextLogState& state,
                      const TTextLogFilter& filter1, const TTextLogFilter& filter2, bool useFilter2,
                      bool allMatches, bool& foundByFilter1, std::u16string& matched,
                      std::string& error, int64_t& fileSize);

// Four request lines from line n into a filter; throws EOrvikError "invalid search mode" for a
// mode outside 0 to 2 and EConvertError-like errors for a mode that is no number.
TTextLogFilter ParseTextLogFilter(const std::string& params, int n, bool wide);

// The handler over 8-bit request text; `wide` for "TEST-TextLog3".
void HandleTextLog(std::string& reply, const std::string& params, TTestHostRec& host, bool wide);

}  // namespace orvik
