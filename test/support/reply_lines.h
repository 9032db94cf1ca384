// The LF-separated lines of a reply as a list; a final LF gives a last empty line.
#pragma once

#include <string>
#include <vector>

namespace orvik::test {

inline std::vector<std::string> ReplyLines(const std::string& reply) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = reply.find('\n', start);
    out.push_back(reply.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) return out;
    start = lf + 1;
  }
}

}  // namespace orvik::test
