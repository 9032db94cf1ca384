#include "core/pbkdf.h"

#include <nettle/md5.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <vector>

namespace orvik {
namespace {

constexpr std::size_t kHmacBlock = 64;

const nettle_hash& Meta(THashClass hash) {
  switch (hash) {
    case THashClass::Md5:
      return nettle_md5;
    case THashClass::Sha1:
      return nettle_sha1;
    case THashClass::Sha256:
      return nettle_sha256;
    case THashClass::Sha512:
      break;
  }
  return nettle_sha512;
}

// A reusable digest context of any class; the nettle meta object gives the sizes.
class THasher {
 public:
  explicit THasher(THashClass hash) : FMeta(Meta(hash)), FCtx(FMeta.context_size) {
    FMeta.init(FCtx.data());
  }
  void Update(std::string_view data) {
    FMeta.update(FCtx.data(), data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  }
  // Writes the digest and resets the context for the next message.
  void Digest(std::uint8_t* out) { FMeta.digest(FCtx.data(), FMeta.digest_size, out); }
  std::size_t Size() const { return FMeta.digest_size; }

 private:
  const nettle_hash& FMeta;
  std::vector<std::uint8_t> FCtx;
};

// HMAC with the key already prepared (hashed when long, padded to the block) so that PBKDF2's
// thousands of rounds do not redo that work.
class THmac {
 public:
  THmac(std::string_view key, THashClass hash) : FInner(hash), FOuter(hash) {
    std::string k(key);
    if (k.size() > kHmacBlock) k = HashText(k, hash);
    k = PadText(k, '\0', kHmacBlock);
    FIpad.resize(kHmacBlock);
    FOpad.resize(kHmacBlock);
    for (std::size_t i = 0; i < kHmacBlock; ++i) {
      FIpad[i] = static_cast<char>(k[i] ^ 0x36);
      FOpad[i] = static_cast<char>(k[i] ^ 0x5C);
    }
  }
  std::size_t Size() const { return FInner.Size(); }
  // mac must have room for Size() bytes.
  void Mac(std::string_view message, std::uint8_t* mac) {
    FInner.Update(FIpad);
    FInner.Update(message);
    FInner.Digest(mac);
    FOuter.Update(FOpad);
    FOuter.Update(std::string_view(reinterpret_cast<const char*>(mac), Size()));
    FOuter.Digest(mac);
  }

 private:
  THasher FInner, FOuter;
  std::string FIpad, FOpad;
};

}  // namespace

std::size_t HashDigestSize(THashClass hash) { return Meta(hash).digest_size; }

std::string PadText(std::string_view text, char fill, std::size_t length) {
  std::string out(text);
  if (out.size() < length) out.append(length - out.size(), fill);
  return out;
}

std::string XorText(std::string_view a, std::string_view b) {
  std::string out(a);
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

std::string HashText(std::string_view text, THashClass hash) {
  THasher h(hash);
  h.Update(text);
  std::string out(h.Size(), '\0');
  h.Digest(reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

std::string HmacStr(std::string_view message, std::string_view key, THashClass hash) {
  THmac mac(key, hash);
  std::string out(mac.Size(), '\0');
  mac.Mac(message, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

std::string Int32ToBE(std::uint32_t value) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
  return out;
}

std::string Pbkdf2Hmac(std::string_view password, std::string_view salt, int rounds,
                       std::size_t length, THashClass hash) {
  THmac mac(password, hash);
  const std::size_t h = mac.Size();
  const std::size_t blocks = (length + h - 1) / h;
  std::string out;
  out.reserve(blocks * h);
  std::string first(salt);
  first.append(4, '\0');
  std::vector<std::uint8_t> u(h), t(h);
  for (std::size_t i = 1; i <= blocks; ++i) {
    const std::string be = Int32ToBE(static_cast<std::uint32_t>(i));
    std::copy(be.begin(), be.end(), first.end() - 4);
    mac.Mac(first, u.data());
    t = u;
    for (int j = 2; j <= rounds; ++j) {
      mac.Mac(std::string_view(reinterpret_cast<const char*>(u.data()), h), u.data());
      for (std::size_t k = 0; k < h; ++k) t[k] ^= u[k];
    }
    out.append(reinterpret_cast<const char*>(t.data()), h);
  }
  out.resize(length);
  return out;
}

}  // namespace orvik
