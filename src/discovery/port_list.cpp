#include "discovery/port_list.h"

#include "common/text.h"

namespace orvik {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Numbers above this saturate; they are far past any port and keep the arithmetic in range.
constexpr std::int64_t kNumberCap = 1'000'000'000;

}  // namespace

TPortListReader::TPortListReader(std::string_view list) : FList(TrimText(list)) {}

bool TPortListReader::ReadNumber(std::int64_t& value) {
  if (FPos >= FList.size() || !IsDigit(FList[FPos])) return false;
  value = 0;
  while (FPos < FList.size() && IsDigit(FList[FPos])) {
    value = value * 10 + (FList[FPos] - '0');
    if (value > kNumberCap) value = kNumberCap;
    ++FPos;
  }
  return true;
}

bool TPortListReader::Next(std::uint16_t& port) {
  if (FGiven >= kMaxListedPorts) return false;
  if (FRangeEnd >= 0 && FPort + 1 <= FRangeEnd) {
    ++FPort;
  } else {
    FRangeEnd = -1;
    for (;;) {
      while (FPos < FList.size() && !IsDigit(FList[FPos]) && FList[FPos] != '-') ++FPos;
      if (FPos >= FList.size()) return false;
      if (FList[FPos] == '-') {
        ++FPos;
        while (FPos < FList.size() && !IsDigit(FList[FPos])) ++FPos;
        std::int64_t end = 0;
        if (!ReadNumber(end)) return false;
        // The range starts one above the last port given; an end below that gives nothing.
        if (end < FPort + 1) continue;
        ++FPort;
        FRangeEnd = end;
        break;
      }
      ReadNumber(FPort);
      break;
    }
  }
  ++FGiven;
  port = static_cast<std::uint16_t>(FPort);
  return true;
}

std::vector<std::uint16_t> ReadPortList(std::string_view list) {
  std::vector<std::uint16_t> ports;
  TPortListReader reader(list);
  std::uint16_t port = 0;
  while (reader.Next(port)) ports.push_back(port);
  return ports;
}

}  // namespace orvik
