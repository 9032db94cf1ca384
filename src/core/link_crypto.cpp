#include "core/link_crypto.h"

#include <nettle/aes.h>
#include <nettle/cfb.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <nettle/twofish.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvik {
namespace {

constexpr std::size_t kBlock = 16;

const std::uint8_t* Bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}
std::uint8_t* Bytes(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

// Little-endian length of `length` in `width` bytes (only the low bytes are kept).
void PutLength(std::uint8_t* out, std::uint64_t length, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

int PrefixWidth(int prefix) { return std::clamp(prefix, 0, 8); }

std::int32_t Le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return static_cast<std::int32_t>(v);
}

// Deciphers an AES envelope; returns false with a reason instead of raising, so that the
// raising and the quiet variants share one body.
bool AesCfbDecryptTo(std::string_view envelope, const TAesKey& key, std::string& out,
                     const char*& error) {
  out.clear();
  if (envelope.size() < 2 * kBlock || envelope.size() % kBlock != 0) {
    error = "AES-CFB decryption: invalid input length";
    return false;
  }
  aes256_ctx ctx;
  aes256_set_encrypt_key(&ctx, key.data());
  std::uint8_t iv[kBlock];
  std::memcpy(iv, envelope.data(), kBlock);
  const std::size_t n = envelope.size() - kBlock;
  out.resize(n);
  cfb_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), kBlock, iv, n,
              Bytes(out), Bytes(envelope) + kBlock);
  const std::uint8_t pad = static_cast<std::uint8_t>(out.back());
  if (pad > kBlock) {
    out.clear();
    error = "AES-CFB decryption: invalid padding";
    return false;
  }
  out.resize(n - pad);
  return true;
}

void TwofishSetup(twofish_ctx& ctx, std::uint8_t iv[kBlock], std::string_view keyText) {
  // SHA-1 gives 160 bits; Twofish pads a key of that size with zero bytes to 192 bits.
  std::uint8_t key[TWOFISH192_KEY_SIZE] = {};
  sha1_ctx sha;
  sha1_init(&sha);
  sha1_update(&sha, keyText.size(), Bytes(keyText));
  sha1_digest(&sha, SHA1_DIGEST_SIZE, key);
  twofish192_set_key(&ctx, key);
  std::uint8_t ones[kBlock];
  std::memset(ones, 0xFF, kBlock);
  twofish_encrypt(&ctx, kBlock, iv, ones);
}

void TwofishCfb(std::string_view in, std::string_view keyText, std::uint8_t* out, bool encrypt) {
  twofish_ctx ctx;
  std::uint8_t iv[kBlock];
  TwofishSetup(ctx, iv, keyText);
  auto* f = reinterpret_cast<nettle_cipher_func*>(twofish_encrypt);
  if (encrypt)
    cfb8_encrypt(&ctx, f, kBlock, iv, in.size(), out, Bytes(in));
  else
    cfb8_decrypt(&ctx, f, kBlock, iv, in.size(), out, Bytes(in));
}

struct TCrc32cTable {
  std::uint32_t FTable[256];
  constexpr TCrc32cTable() : FTable{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      FTable[i] = c;
    }
  }
};
constexpr TCrc32cTable kCrc32c;

}  // namespace

void CryptoRandomBytes(void* buffer, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t got = getrandom(p, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    p += got;
    length -= static_cast<std::size_t>(got);
  }
}

std::string CryptoRandomText(std::size_t length) {
  std::string out(length, '\0');
  CryptoRandomBytes(out.data(), length);
  return out;
}

TAesKey DeriveAesKey(std::string_view keyText) {
  sha256_ctx sha;
  sha256_init(&sha);
  if (keyText.size() < 256) {
    std::uint8_t buffer[256];
    std::memset(buffer, static_cast<int>(keyText.size()), sizeof buffer);
    if (!keyText.empty()) std::memcpy(buffer, keyText.data(), keyText.size());
    sha256_update(&sha, sizeof buffer, buffer);
  } else {
    sha256_update(&sha, keyText.size(), Bytes(keyText));
  }
  TAesKey key;
  sha256_digest(&sha, key.size(), key.data());
  return key;
}

std::string AesCfbEncryptWithIv(std::string_view text, const TAesKey& key, const TAesIv& iv,
                                int prefix) {
  if (text.empty()) return {};
  const int width = PrefixWidth(prefix);
  const std::size_t full = text.size() / kBlock * kBlock;
  const std::size_t pad = kBlock - text.size() % kBlock;
  const std::size_t envelope = kBlock + full + kBlock;
  std::string out(width + envelope, '\0');
  std::uint8_t* p = Bytes(out);
  PutLength(p, envelope, width);
  p += width;
  std::memcpy(p, iv.data(), kBlock);
  p += kBlock;

  aes256_ctx ctx;
  aes256_set_encrypt_key(&ctx, key.data());
  auto* f = reinterpret_cast<nettle_cipher_func*>(aes256_encrypt);
  std::uint8_t reg[kBlock];
  std::memcpy(reg, iv.data(), kBlock);
  // Whole blocks straight from the text, then the last block with its padding; cfb_encrypt
  // leaves the last ciphertext block in the register, so the two calls chain.
  if (full > 0) cfb_encrypt(&ctx, f, kBlock, reg, full, p, Bytes(text));
  std::uint8_t last[kBlock];
  const std::size_t rest = kBlock - pad;
  std::memcpy(last, text.data() + full, rest);
  std::memset(last + rest, static_cast<int>(pad), pad);
  cfb_encrypt(&ctx, f, kBlock, reg, kBlock, p + full, last);
  return out;
}

std::string AesCfbEncryptRawKey(std::string_view text, const TAesKey& key, int prefix) {
  if (text.empty()) return {};
  TAesIv iv;
  CryptoRandomBytes(iv.data(), iv.size());
  return AesCfbEncryptWithIv(text, key, iv, prefix);
}

std::string AesCfbEncrypt(std::string_view text, std::string_view keyText, int prefix) {
  if (text.empty()) return {};
  return AesCfbEncryptRawKey(text, DeriveAesKey(keyText), prefix);
}

std::string AesCfbDecryptRawKey(std::string_view envelope, const TAesKey& key) {
  if (envelope.empty()) return {};
  std::string out;
  const char* error = nullptr;
  if (!AesCfbDecryptTo(envelope, key, out, error)) throw ELinkCryptoError(error);
  return out;
}

std::string AesCfbDecrypt(std::string_view envelope, std::string_view keyText) {
  std::string out;
  const char* error = nullptr;
  if (!AesCfbDecryptTo(envelope, DeriveAesKey(keyText), out, error)) throw ELinkCryptoError(error);
  return out;
}

std::string AesCfbDecryptBuffer(const char* start, std::size_t length, std::string_view keyText) {
  if (start == nullptr || length == 0) return {};
  std::string out;
  const char* error = nullptr;
  AesCfbDecryptTo(std::string_view(start, length), DeriveAesKey(keyText), out, error);
  return out;
}

std::string TwofishCfbEncrypt(std::string_view text, std::string_view keyText, int prefix) {
  if (text.empty()) return {};
  const int width = PrefixWidth(prefix);
  std::string out(width + text.size(), '\0');
  PutLength(Bytes(out), text.size(), width);
  TwofishCfb(text, keyText, Bytes(out) + width, true);
  return out;
}

std::string TwofishCfbDecrypt(std::string_view envelope, std::string_view keyText) {
  std::string out(envelope.size(), '\0');
  if (!envelope.empty()) TwofishCfb(envelope, keyText, Bytes(out), false);
  return out;
}

void TwofishCfbDecryptInPlace(std::string& text, std::string_view keyText) {
  if (text.empty()) return;
  text = TwofishCfbDecrypt(text, keyText);
}

bool IsCompleteFrame(std::string_view buffer) {
  if (buffer.size() < 8) return false;
  const std::int64_t l = Le32(buffer.data());
  return l >= 0 && static_cast<std::int64_t>(buffer.size()) >= l + 4;
}

bool IsMalformedFrame(std::string_view buffer) {
  return buffer.size() >= 4 && Le32(buffer.data()) < 0;
}

std::uint32_t Crc32c(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrc32c.FTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace orvik
