// TNetPacket, the fixed-size packet buffer the DICOM and DHCP probes build their messages in.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orvik {

struct TNetPacket {
  static constexpr int kCapacity = 8192;

  std::array<uint8_t, kCapacity> Data{};
  uint16_t Count = 0;  // bytes written, or the read position

  // Nothing once the buffer is full; what does not fit is dropped.
  void AddBytes(const void* source, int n);
  void AddText(const std::string& text) { AddBytes(text.data(), static_cast<int>(text.size())); }
  // The n low-order bytes of value, most significant first.
  void AddBE(uint64_t value, int n);
  // The next n bytes (at most 4) as a big-endian number; 0 for n 0 and, without moving, once
  // the position lies past 8100.
  uint32_t ReadBE(int n);
  std::string PacketToHex() const;
  std::string Bytes() const { return std::string(reinterpret_cast<const char*>(Data.data()), Count); }
};

}  // namespace orvik
