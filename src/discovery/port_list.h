// The TCP port list of a LAN ("80, 443,8000-8002"): read from left to right, single ports and
// ranges, with every character that is neither a digit nor "-" taken as a separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// A list gives at most this many ports, so that a host that drops every packet holds a scan
// thread for at most this many time-outs whatever the list says.
inline constexpr std::size_t kMaxListedPorts = 1024;

class TPortListReader {
 public:
  explicit TPortListReader(std::string_view list);
  // The next port (as the 16-bit value the TCP probe takes); false at the end of the list.
  bool Next(std::uint16_t& port);

 private:
  bool ReadNumber(std::int64_t& value);

  std::string FList;
  std::size_t FPos = 0;
  std::int64_t FPort = 0;       // the last port given; 0 before the first
  std::int64_t FRangeEnd = -1;  // end of the range being walked, -1 outside a range
  std::size_t FGiven = 0;
};

// Every port of a list, in list order (duplicates kept).
std::vector<std::uint16_t> ReadPortList(std::string_view list);

}  // namespace orvik
