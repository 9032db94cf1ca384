// CRC-32 as the agents report it: the register without the final inversion.
#include "common/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace orvik {
namespace {

TEST(Crc32, KnownValues) {
  const struct {
    std::string text;
    uint32_t crc;
  } cases[] = {
      {"abc", 0xCADBBE3Du},  // standard CRC-32 0x352441C2, complemented
      {"", 0xFFFFFFFFu},
      {"123456789", ~0xCBF43926u},  // the standard check value, complemented
      {std::string(1, '\0'), ~0xD202EF8Du},
  };
  for (const auto& c : cases) EXPECT_EQ(Crc32OfText(c.text), c.crc) << c.text;
}

TEST(Crc32, PiecesGiveTheSameValue) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7 + (i >> 8)));
  const uint32_t whole = Crc32OfText(data);
  for (size_t step : {1u, 3u, 4u, 7u, 49152u}) {
    uint32_t crc;
    Crc32Init(crc);
    for (size_t off = 0; off < data.size(); off += step) {
      const size_t n = std::min(step, data.size() - off);
      if (step == 1) {
        Crc32UpdateByte(static_cast<uint8_t>(data[off]), crc);
      } else {
        Crc32Update(crc, data.data() + off, static_cast<int32_t>(n));
      }
    }
    EXPECT_EQ(crc, whole) << "step " << step;
  }
}

TEST(Crc32, NonPositiveCountChangesNothing) {
  uint32_t crc;
  Crc32Init(crc);
  Crc32Update(crc, "abc", 0);
  Crc32Update(crc, "abc", -5);
  EXPECT_EQ(crc, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace orvik
