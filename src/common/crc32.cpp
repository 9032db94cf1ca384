// Table-driven CRC-32; the table is built at compile time, so it is ready before any thread
// runs and is only ever read.
#include "common/crc32.h"

#include <array>

namespace orvik {

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

void Crc32Init(uint32_t& crc) { crc = 0xFFFFFFFFu; }

void Crc32UpdateByte(uint8_t b, uint32_t& crc) { crc = (crc >> 8) ^ kTable[(crc ^ b) & 0xFF]; }

void Crc32Update(uint32_t& crc, const void* buffer, int32_t count) {
  if (count < 1 || buffer == nullptr) return;
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t c = crc;
  for (int32_t i = 0; i < count; ++i) c = (c >> 8) ^ kTable[(c ^ p[i]) & 0xFF];
  crc = c;
}

uint32_t Crc32OfText(std::string_view text) {
  uint32_t crc;
  Crc32Init(crc);
  // Fed in pieces that fit the 32-bit count, so texts of any length are covered.
  while (!text.empty()) {
    const size_t piece = text.size() < 0x40000000u ? text.size() : 0x40000000u;
    Crc32Update(crc, text.data(), static_cast<int32_t>(piece));
    text.remove_prefix(piece);
  }
  return crc;
}

}  // namespace orvik
