#include "checks/net/net_packet.h"

#include <algorithm>
#include <cstring>

namespace orvik {

void TNetPacket::AddBytes(const void* source, int n) {
  if (n <= 0 || Count > kCapacity - 1) return;
  const int room = kCapacity - Count;
  const int take = std::min(n, room);
  std::memcpy(Data.data() + Count, source, static_cast<size_t>(take));
  Count = static_cast<uint16_t>(Count + take);
}

void TNetPacket::AddBE(uint64_t value, int n) {
  uint8_t bytes[8];
  n = std::clamp(n, 0, 8);
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
  AddBytes(bytes, n);
}

uint32_t TNetPacket::ReadBE(int n) {
  if (n <= 0 || Count > 8100) return 0;
  n = std::min(n, 4);
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | Data[static_cast<size_t>(Count + i)];
  Count = static_cast<uint16_t>(Count + n);
  return v;
}

std::string TNetPacket::PacketToHex() const {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(Count * 2u);
  for (int i = 0; i < Count; ++i) {
    out.push_back(kHex[Data[static_cast<size_t>(i)] >> 4]);
    out.push_back(kHex[Data[static_cast<size_t>(i)] & 0x0F]);
  }
  return out;
}

}  // namespace orvik
