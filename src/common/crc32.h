// CRC-32 over the reflected polynomial 0xEDB88320, reported without the final inversion: the
// value is the register itself, which is the bitwise complement of the standard CRC-32. The
// server compares these values with ones it received earlier, so the form must not change.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvik {

// Sets the register to 0xFFFFFFFF.
void Crc32Init(uint32_t& crc);
// Feeds one byte.
void Crc32UpdateByte(uint8_t b, uint32_t& crc);
// Feeds count bytes of buffer in order; a count below 1 changes nothing.
void Crc32Update(uint32_t& crc, const void* buffer, int32_t count);
// The register after Crc32Init and every byte of text.
uint32_t Crc32OfText(std::string_view text);

}  // namespace orvik
