// The log line reader over arbitrary bytes delivered in arbitrary short reads: the lines and the
// bytes they consume do not depend on the reads, no line holds a terminator, and the consumed
// bytes never exceed the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "checks/host/encoded_text.h"

using namespace orvik;

namespace {

std::vector<std::pair<std::string, int64_t>> Lines(std::string_view bytes, int encoding, size_t cut,
                                                   size_t maxLine) {
  size_t pos = 0;
  TLogLineReader reader(
      [&](char* buffer, size_t count) {
        size_t n = std::min({count, cut, bytes.size() - pos});
        std::memcpy(buffer, bytes.data() + pos, n);
        pos += n;
        return n;
      },
      encoding, maxLine);
  std::vector<std::pair<std::string, int64_t>> lines;
  std::string line;
  int64_t consumed = 0;
  while (reader.Next(line, consumed)) lines.emplace_back(line, consumed);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 65536) return 0;
  const int encoding = data[0] % 6;
  const size_t cut = 1 + data[1] % 64;
  const size_t maxLine = 4 + data[2] % 32;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
  auto big = Lines(bytes, encoding, bytes.size() + 1, maxLine);
  auto small = Lines(bytes, encoding, cut, maxLine);
  if (big != small) std::abort();
  int64_t total = 0;
  const size_t unit = static_cast<size_t>(EncodingUnitSize(encoding));
  for (const auto& [line, consumed] : big) {
    total += consumed;
    if (line.empty() || line.size() > maxLine || line.size() % unit != 0) std::abort();
    if (unit == 1 && line.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  if (total > static_cast<int64_t>(bytes.size())) std::abort();
  return 0;
}
