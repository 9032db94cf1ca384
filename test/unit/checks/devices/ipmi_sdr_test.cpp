// Sensor reading conversion, BCD-plus names and the texts of discrete sensor states.
#include "checks/devices/ipmi_sdr.h"

#include <gtest/gtest.h>

#include <array>

using namespace orvik;

namespace {

// A full sensor record with the conversion bytes set.
std::array<uint8_t, 72> Full(int m, int b, int k1, int k2, uint8_t format = 0, uint8_t lin = 0) {
  std::array<uint8_t, 72> r{};
  r[3] = 1;
  r[20] = static_cast<uint8_t>(format << 6);
  r[23] = lin;
  r[24] = static_cast<uint8_t>(m & 0xFF);
  r[25] = static_cast<uint8_t>(((m >> 8) & 3) << 6);
  r[26] = static_cast<uint8_t>(b & 0xFF);
  r[27] = static_cast<uint8_t>(((b >> 8) & 3) << 6);
  r[29] = static_cast<uint8_t>(((k2 & 0xF) << 4) | (k1 & 0xF));
  return r;
}

TEST(IpmiSdr, ConvertsReadings) {
  struct Case {
    std::array<uint8_t, 72> record;
    uint8_t raw;
    double expected;
  } cases[] = {
      {Full(1, 0, 0, 0, 0), 0xFF, 255},
      {Full(1, 0, 0, 0, 2), 0xFF, -1},                            // two's complement data format
      {Full(0x3FF, 0, 0, 0), 3, -3},                              // M high bits 11, low 0xFF: -1
      {Full(5, 0, 0, -1), 100, 500 * static_cast<double>(0.1f)},  // single-precision power
      {Full(2, 3, 1, 0), 10, 50},                                 // B scaled by 10^K1
      {Full(1, 0, 0, 0, 0, 7), 0, 0},                             // 1/x leaves 0 alone
      {Full(1, 0, 0, 0, 0, 7), 4, 0.25},
      {Full(1, 0, 0, 0, 0, 8), 3, 9},
      {Full(1, 0, 0, 0, 0, 10), 16, 4},
      {Full(1, 0, 0, 0, 0, 2), 100, 2},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ConvertSensorReading(c.raw, c.record.data()), c.expected)
        << "raw " << int(c.raw);
  }
  auto compact = Full(5, 0, 0, 0);
  compact[3] = 2;
  EXPECT_EQ(ConvertSensorReading(77, compact.data()), 77);  // not a full record: raw value
}

TEST(IpmiSdr, BcdPlusNames) {
  EXPECT_EQ(BcdPlusToText(5, "\x21\x43\xA5"), "12345");  // 5 characters from 3 bytes
  EXPECT_EQ(BcdPlusToText(6, "\x21\x43\xA5"), "12345 ");
  EXPECT_EQ(BcdPlusToText(9, "\xC1"), "1.");  // never past the bytes there are
}

TEST(IpmiSdr, StateTexts) {
  struct Case {
    uint32_t vendor;
    uint8_t type, reading;
    uint16_t state;
    const char* text;
  } cases[] = {
      {0, 9, 0x6F, 0x8000, "Ok"},  // power unit
      {0, 7, 0x6F, 0x0080, "Ok"},  // processor, presence bit only
      {0, 7, 0x6F, 0x0001, "IERR"},
      {0, 13, 0x6F, 0x0000, "Not present"},  // drive slot, bit 0 clear
      {0, 13, 0x6F, 0x0005, "Predictive Failure"},
      {0, 41, 0x6F, 0x8005, "Low"},  // battery
      {0, 41, 0x6F, 0x8004, "Ok"},
      {0, 1, 0x01, 0x0201, "LNC going low, UC  going high"},
      {11, 13, 0x0A, 0x0028, "transition to On Line"},  // lowest bit alone
      {12, 13, 0x0A, 0x0028, ""},                       // other manufacturers: nothing
      {674, 2, 0x03, 0x0000, "limit exceeded"},
      {42, 21, 0x6F, 0x0000, "Not Available"},
      {0, 12, 0x6F, 0x0300, "Spare, Throttled"},
      {0, 99, 0x6F, 0x0001, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SensorSpecificEventText(c.vendor, c.type, c.reading, c.state), c.text)
        << "type " << int(c.type) << " state " << c.state;
  }
}

TEST(IpmiSdr, NamesAndCodes) {
  EXPECT_EQ(SensorTypeName(1), "Temperature");
  EXPECT_EQ(SensorTypeName(44), "FRU State");
  EXPECT_EQ(SensorTypeName(45), "unknown(45)");
  EXPECT_EQ(SensorUnitName(1), "degrees C");
  EXPECT_EQ(SensorUnitName(92), "grams");
  EXPECT_EQ(SensorUnitName(93), "");
  EXPECT_EQ(CompletionCodeText(0xCA), "Cannot return number of requested data bytes");
  EXPECT_EQ(CompletionCodeText(0x80), "128");
  EXPECT_EQ(RmcpPlusStatusText(15), "invalid integrity check value");
  EXPECT_EQ(RmcpPlusStatusText(19), "19");
}

}  // namespace
