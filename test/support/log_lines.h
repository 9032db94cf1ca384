// Reading an agent's log in tests: the lines of one source and message, and the counts of the
// lines that stand for repeated entries.
#pragma once

#include <cstdlib>
#include <string>

namespace orvik::test {

// How many lines of a log hold exactly `message` after `source`.
inline int LogLinesOf(const std::string& log, const std::string& source,
                      const std::string& message) {
  const std::string line = "\t" + source + "\t" + message + "\r\n";
  int n = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

// The sum of the counts of the "(repeated N times since hh:mm:ss)" lines of a source and group.
inline long LogRepeatsOf(const std::string& log, const std::string& source,
                         const std::string& group) {
  const std::string head = "\t" + source + "\t" + group + " (repeated ";
  long sum = 0;
  for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    sum += std::strtol(log.c_str() + at + head.size(), nullptr, 10);
  }
  return sum;
}

}  // namespace orvik::test
