#include "core/login_block.h"

#include <cstdint>

#include "common/text.h"
#include "core/link_crypto.h"
#include "core/request_text.h"
#include "core/pbkdf.h"

namespace orvik {
namespace {

constexpr int kPbkdf2Rounds = 5000;
constexpr std::size_t kSessionKeyLength = 16;
constexpr std::size_t kCrcSpan = 256;

// A random integer 0..7 for the salt length.
int SaltJitter() {
  std::uint8_t b = 0;
  CryptoRandomBytes(&b, 1);
  return b & 7;
}

}  // namespace

std::string Md5Digest(std::string_view text) {
  if (text.empty()) return {};
  return HashText(text, THashClass::Md5);
}

std::string Sha512Digest(std::string_view text) { return HashText(text, THashClass::Sha512); }

std::string HashPassword(int mode, std::string_view password, std::string_view salt) {
  switch (mode) {
    case 3:
      return Md5Digest(password);
    case 5: {
      std::string input(password);
      input.append(salt);
      return Sha512Digest(input).substr(8);
    }
    case 6:
      return Pbkdf2Hmac(password, salt, kPbkdf2Rounds, 64, THashClass::Sha512).substr(8);
    default:
      throw ELinkCryptoError("unknown hash mode");
  }
}

std::size_t AuthSaltLength(std::size_t passwordLength, int r) {
  const std::size_t length = 32 + static_cast<std::size_t>(r);
  return passwordLength + length == 128 ? length - 1 : length;
}

std::string BuildAuthBlockWithSalt(int mode, std::string_view password, std::string_view message,
                                   std::string_view sessionKey, std::string_view salt) {
  const int cipher = mode == 3 ? kCipherTwofish : kCipherAes;
  if (mode == 3) salt = {};
  const std::string hash = HashPassword(mode, password, salt);

  std::string body;
  body.push_back(static_cast<char>(mode));
  body.push_back(static_cast<char>(cipher));
  body += EncodeLength(hash, 2);
  body += hash;
  if (mode != 3) {
    body += EncodeLength(salt, 2);
    body += salt;
  }
  if (cipher == kCipherTwofish) {
    body += TwofishCfbEncrypt(sessionKey, password, 2);
    body += TwofishCfbEncrypt(message, sessionKey, 4);
  } else {
    body += AesCfbEncrypt(sessionKey, password, 2);
    body += AesCfbEncrypt(message, sessionKey, 4);
  }
  std::string block;
  block.reserve(4 + body.size());
  block += EncodeLength(body, 4);
  block += body;
  return block;
}

std::string BuildAuthBlock(int mode, std::string_view password, std::string_view message,
                           std::string& sessionKey, bool keep) {
  if (!keep) sessionKey = CryptoRandomText(kSessionKeyLength);
  std::string salt;
  if (mode != 3) salt = CryptoRandomText(AuthSaltLength(password.size(), SaltJitter()));
  return BuildAuthBlockWithSalt(mode, password, message, sessionKey, salt);
}

std::string BuildLoginMessage(std::string_view agentName, std::string_view password,
                              std::string_view initText, std::string& sessionKey, bool keep) {
  std::string body;
  body.push_back(4);
  body += EncodeLength(agentName, 2);
  body += agentName;
  body += BuildAuthBlock(5, password, initText, sessionKey, keep);
  std::string message;
  message.reserve(4 + body.size());
  message += EncodeLength(body, 4);
  message += body;
  return message;
}

bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool DecodeRequestHashed(std::string_view password, std::string_view packet,
                         std::string& sessionKey, std::string& request) {
  sessionKey.clear();
  request.clear();
  // All offsets in 64-bit arithmetic: the length fields come from the wire.
  const std::int64_t t = static_cast<std::int64_t>(packet.size());
  if (t < 14) return false;
  if (LEToInt32(packet.data()) + std::int64_t{4} != t) return false;
  const std::int64_t d = DecodeLength(packet.data() + 6, 2);
  if (d + 14 > t) return false;
  const int mode = static_cast<std::uint8_t>(packet[4]);
  const int cipher = static_cast<std::uint8_t>(packet[5]);
  if (cipher != kCipherTwofish && cipher != kCipherAes) return false;
  if (mode != 3 && mode != 5 && mode != 6) return false;
  const std::string_view expected = packet.substr(8, static_cast<std::size_t>(d));
  std::int64_t p = 8 + d;

  std::string_view salt;
  if (mode != 3) {
    const std::int64_t s = DecodeLength(packet.data() + p, 2);
    if (d + s + 12 > t) return false;
    salt = packet.substr(static_cast<std::size_t>(p + 2), static_cast<std::size_t>(s));
    p += 2 + s;
  }
  if (!SameBytes(HashPassword(mode, password, salt), expected)) return false;

  const std::int64_t h = DecodeLength(packet.data() + p, 2);
  if (p + h + 6 > t) return false;
  std::string key(packet.substr(static_cast<std::size_t>(p + 2), static_cast<std::size_t>(h)));
  p += 2 + h;

  // A negative message length would otherwise pass the bound check below.
  const std::int64_t o = LEToInt32(packet.data() + p);
  if (o < 0 || p + o + 4 > t) return false;
  const std::string_view body =
      packet.substr(static_cast<std::size_t>(p + 4), static_cast<std::size_t>(o));

  if (cipher == kCipherTwofish) {
    TwofishCfbDecryptInPlace(key, password);
    request = TwofishCfbDecrypt(body, key);
  } else {
    key = AesCfbDecrypt(key, password);
    request = AesCfbDecrypt(body, key);
  }
  sessionKey = std::move(key);
  return true;
}

bool DecodeRequestMode2(std::string_view password, std::string_view packet, std::string& request) {
  request.clear();
  const std::int64_t t = static_cast<std::int64_t>(packet.size());
  if (t < 14) return false;
  if (LEToInt32(packet.data()) + std::int64_t{4} != t) return false;
  if (packet[4] != 2 || static_cast<std::uint8_t>(packet[5]) != kCipherAes) return false;
  const std::uint32_t stored = static_cast<std::uint32_t>(LEToInt32(packet.data() + 6));
  // A body that does not decipher is refused outright, whatever the CRC field holds.
  std::string text;
  try {
    text = AesCfbDecryptRawKey(packet.substr(10), DeriveAesKey(WideToUtf8(AnsiToWide(password))));
  } catch (const ELinkCryptoError&) {
    return false;
  }
  if (Crc32c(std::string_view(text).substr(0, kCrcSpan)) != stored) return false;
  request = std::move(text);
  return true;
}

}  // namespace orvik
