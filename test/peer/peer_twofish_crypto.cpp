// Twofish block encryption, written from the published description of the cipher (the q
// permutations from their 4-bit tables, the MDS and RS matrices over GF(2^8), the h function
// and the key schedule). Only encryption is needed: CFB uses the forward cipher both ways.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "peer/peer_crypto.h"

namespace orvik::peer {
namespace {

using Table = std::array<std::uint8_t, 256>;

constexpr std::uint8_t kQt[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}}};

constexpr std::uint8_t Ror4(std::uint8_t x) { return ((x >> 1) | (x << 3)) & 0xF; }

constexpr Table MakeQ(int which) {
  Table q{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t a = x >> 4, b = x & 0xF;
    for (int step = 0; step < 2; ++step) {
      const std::uint8_t a1 = a ^ b;
      const std::uint8_t b1 = (a ^ Ror4(b) ^ (a << 3)) & 0xF;
      a = kQt[which][2 * step][a1];
      b = kQt[which][2 * step + 1][b1];
    }
    q[x] = static_cast<std::uint8_t>((b << 4) | a);
  }
  return q;
}
constexpr Table kQ0 = MakeQ(0);
constexpr Table kQ1 = MakeQ(1);

// Multiplication in GF(2^8) modulo the given polynomial.
constexpr std::uint8_t GfMul(std::uint8_t a, std::uint8_t b, unsigned poly) {
  unsigned r = 0, x = a;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
  }
  return static_cast<std::uint8_t>(r);
}

constexpr std::uint8_t kMds[4][4] = {{0x01, 0xEF, 0x5B, 0x5B},
                                     {0x5B, 0xEF, 0xEF, 0x01},
                                     {0xEF, 0x5B, 0x01, 0xEF},
                                     {0xEF, 0x01, 0xEF, 0x5B}};
constexpr std::uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                                    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                                    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                                    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

std::uint32_t Rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
std::uint32_t Ror(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
std::uint8_t ByteOf(std::uint32_t x, int i) { return static_cast<std::uint8_t>(x >> (8 * i)); }

// h(X, L) for a list of k words (k = 2, 3 or 4).
std::uint32_t H(std::uint32_t x, const std::uint32_t* l, int k) {
  std::uint8_t y[4] = {ByteOf(x, 0), ByteOf(x, 1), ByteOf(x, 2), ByteOf(x, 3)};
  if (k == 4) {
    y[0] = kQ1[y[0]] ^ ByteOf(l[3], 0);
    y[1] = kQ0[y[1]] ^ ByteOf(l[3], 1);
    y[2] = kQ0[y[2]] ^ ByteOf(l[3], 2);
    y[3] = kQ1[y[3]] ^ ByteOf(l[3], 3);
  }
  if (k >= 3) {
    y[0] = kQ1[y[0]] ^ ByteOf(l[2], 0);
    y[1] = kQ1[y[1]] ^ ByteOf(l[2], 1);
    y[2] = kQ0[y[2]] ^ ByteOf(l[2], 2);
    y[3] = kQ0[y[3]] ^ ByteOf(l[2], 3);
  }
  y[0] = kQ1[kQ0[kQ0[y[0]] ^ ByteOf(l[1], 0)] ^ ByteOf(l[0], 0)];
  y[1] = kQ0[kQ0[kQ1[y[1]] ^ ByteOf(l[1], 1)] ^ ByteOf(l[0], 1)];
  y[2] = kQ1[kQ1[kQ0[y[2]] ^ ByteOf(l[1], 2)] ^ ByteOf(l[0], 2)];
  y[3] = kQ0[kQ1[kQ1[y[3]] ^ ByteOf(l[1], 3)] ^ ByteOf(l[0], 3)];
  std::uint32_t z = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t zi = 0;
    for (int j = 0; j < 4; ++j) zi ^= GfMul(kMds[i][j], y[j], 0x169);
    z |= static_cast<std::uint32_t>(zi) << (8 * i);
  }
  return z;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The key schedule: S words for g and the 40 round subkeys.
struct Schedule {
  int k = 0;
  std::uint32_t s[4] = {};
  std::uint32_t sub[40] = {};
};

Schedule MakeSchedule(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw std::invalid_argument("Twofish key must be 16, 24 or 32 bytes");
  Schedule sc;
  const int k = sc.k = static_cast<int>(key.size() / 8);
  const auto* m = reinterpret_cast<const std::uint8_t*>(key.data());
  std::uint32_t me[4], mo[4];
  for (int i = 0; i < k; ++i) {
    me[i] = Le32(m + 8 * i);
    mo[i] = Le32(m + 8 * i + 4);
    std::uint32_t si = 0;
    for (int r = 0; r < 4; ++r) {
      std::uint8_t v = 0;
      for (int c = 0; c < 8; ++c) v ^= GfMul(kRs[r][c], m[8 * i + c], 0x14D);
      si |= static_cast<std::uint32_t>(v) << (8 * r);
    }
    sc.s[k - 1 - i] = si;  // S is used in reverse order
  }
  constexpr std::uint32_t kRho = 0x01010101;
  for (std::uint32_t i = 0; i < 20; ++i) {
    const std::uint32_t a = H(2 * i * kRho, me, k);
    const std::uint32_t b = Rol(H((2 * i + 1) * kRho, mo, k), 8);
    sc.sub[2 * i] = a + b;
    sc.sub[2 * i + 1] = Rol(a + 2 * b, 9);
  }
  return sc;
}

void Encrypt(const Schedule& sc, const std::uint8_t in[16], std::uint8_t out[16]) {
  std::uint32_t r[4];
  for (int i = 0; i < 4; ++i) r[i] = Le32(in + 4 * i) ^ sc.sub[i];
  for (int round = 0; round < 16; ++round) {
    const std::uint32_t t0 = H(r[0], sc.s, sc.k);
    const std::uint32_t t1 = H(Rol(r[1], 8), sc.s, sc.k);
    const std::uint32_t f0 = t0 + t1 + sc.sub[2 * round + 8];
    const std::uint32_t f1 = t0 + 2 * t1 + sc.sub[2 * round + 9];
    const std::uint32_t n0 = Ror(r[2] ^ f0, 1);
    const std::uint32_t n1 = Rol(r[3], 1) ^ f1;
    r[2] = r[0];
    r[3] = r[1];
    r[0] = n0;
    r[1] = n1;
  }
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t c = r[(i + 2) % 4] ^ sc.sub[i + 4];
    for (int j = 0; j < 4; ++j) out[4 * i + j] = ByteOf(c, j);
  }
}

// CFB-8 under SHA-1 of the key text, zero-padded to a 192-bit key; the register starts as the
// encryption of sixteen 0xFF bytes and takes in each ciphertext byte.
std::string TwofishCfb8(std::string_view in, std::string_view keyText, bool decrypt) {
  std::string key = Digest(Hash::Sha1, keyText);
  key.append(4, '\0');
  const Schedule sc = MakeSchedule(key);
  std::uint8_t reg[16], ks[16];
  std::uint8_t ones[16];
  for (auto& b : ones) b = 0xFF;
  Encrypt(sc, ones, reg);
  std::string out(in.size(), '\0');
  for (std::size_t i = 0; i < in.size(); ++i) {
    Encrypt(sc, reg, ks);
    const auto inByte = static_cast<std::uint8_t>(in[i]);
    const auto outByte = static_cast<std::uint8_t>(inByte ^ ks[0]);
    out[i] = static_cast<char>(outByte);
    for (int j = 0; j < 15; ++j) reg[j] = reg[j + 1];
    reg[15] = decrypt ? inByte : outByte;
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 16> TwofishEncryptBlock(std::string_view key,
                                                 const std::array<std::uint8_t, 16>& block) {
  std::array<std::uint8_t, 16> out{};
  Encrypt(MakeSchedule(key), block.data(), out.data());
  return out;
}

std::string TwofishSeal(std::string_view text, std::string_view keyText, int prefix) {
  if (text.empty()) return {};
  std::string out;
  for (int i = 0; i < prefix; ++i) out.push_back(static_cast<char>(text.size() >> (8 * i)));
  return out + TwofishCfb8(text, keyText, false);
}

std::string TwofishOpen(std::string_view cipher, std::string_view keyText) {
  return TwofishCfb8(cipher, keyText, true);
}

}  // namespace orvik::peer
