#include "peer/peer_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/codepage.h"

namespace orvik::peer {
namespace {

const EVP_MD* Md(Hash hash) {
  switch (hash) {
    case Hash::Md5:
      return EVP_md5();
    case Hash::Sha1:
      return EVP_sha1();
    case Hash::Sha256:
      return EVP_sha256();
    case Hash::Sha512:
      break;
  }
  return EVP_sha512();
}

std::string Le(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

std::uint64_t ReadLe(std::string_view s, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A forward-only reader over outside bytes: every Take checks what is left first.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::size_t Left() const { return data_.size() - pos_; }
  std::size_t Pos() const { return pos_; }
  bool Le(int width, std::uint64_t& value) {
    if (Left() < static_cast<std::size_t>(width)) return false;
    value = ReadLe(data_, pos_, width);
    pos_ += width;
    return true;
  }
  bool Take(std::uint64_t n, std::string_view& out) {
    if (n > Left()) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-CFB-128 over data of any length, in one EVP pass.
std::string AesCfb(std::string_view key32, const std::uint8_t* iv, std::string_view data,
                   bool encrypt) {
  if (key32.size() != 32) throw std::invalid_argument("AES-256 key must be 32 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key32.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, k, iv, encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
    throw std::runtime_error("OpenSSL AES-256-CFB failed");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::string Fail(std::string* error, const char* why) {
  if (error) *error = why;
  return {};
}

}  // namespace

std::string Digest(Hash hash, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, Md(hash), nullptr) != 1)
    throw std::runtime_error("OpenSSL digest failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  if (size && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1)
    throw std::runtime_error("OpenSSL RAND_bytes failed");
  return out;
}

std::string Hmac64(Hash hash, std::string_view key, std::string_view message) {
  std::string k = key.size() > 64 ? Digest(hash, key) : std::string(key);
  k.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5C);
  }
  inner.append(message);
  outer += Digest(hash, inner);
  return Digest(hash, outer);
}

std::string Pbkdf2(Hash hash, std::string_view password, std::string_view salt, int rounds,
                   std::size_t length) {
  std::string out;
  for (std::uint32_t block = 1; out.size() < length; ++block) {
    std::string u =
        Hmac64(hash, password,
               std::string(salt) + static_cast<char>(block >> 24) + static_cast<char>(block >> 16) +
                   static_cast<char>(block >> 8) + static_cast<char>(block));
    std::string t = u;
    for (int j = 2; j <= rounds; ++j) {
      u = Hmac64(hash, password, u);
      for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>(t[i] ^ u[i]);
    }
    out += t;
  }
  out.resize(length);
  return out;
}

std::uint32_t Crc32c(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::u16string wide;
  platform::CodePageToWide(ansi, platform::kCodePageAnsi, wide);
  return platform::Utf8Encode(wide);
}

std::string KeyFromText(std::string_view keyText) {
  if (keyText.size() >= 256) return Digest(Hash::Sha256, keyText);
  std::string buf(256, static_cast<char>(keyText.size()));
  buf.replace(0, keyText.size(), keyText);
  return Digest(Hash::Sha256, buf);
}

std::string AesSeal(std::string_view text, std::string_view key32, int prefix,
                    std::optional<Iv> iv) {
  if (text.empty()) return {};
  Iv v{};
  if (iv) {
    v = *iv;
  } else {
    const std::string r = RandomBytes(16);
    std::memcpy(v.data(), r.data(), 16);
  }
  const std::size_t pad = 16 - text.size() % 16;
  std::string padded(text);
  padded.append(pad, static_cast<char>(pad));
  std::string env(reinterpret_cast<const char*>(v.data()), 16);
  env += AesCfb(key32, v.data(), padded, true);
  return Le(env.size(), prefix) + env;
}

std::optional<std::string> AesOpen(std::string_view envelope, std::string_view key32,
                                   std::string* error) {
  if (envelope.empty()) return std::string();
  if (envelope.size() < 32 || envelope.size() % 16 != 0) {
    Fail(error, "envelope length is not 32 or more in whole blocks");
    return std::nullopt;
  }
  std::string plain = AesCfb(key32, reinterpret_cast<const std::uint8_t*>(envelope.data()),
                             envelope.substr(16), false);
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad > 16) {
    Fail(error, "padding byte above 16");
    return std::nullopt;
  }
  plain.resize(plain.size() - pad);
  return plain;
}

FrameCut CutFrame(std::string_view buffer, std::size_t maxBody) {
  FrameCut cut;
  if (buffer.size() < 4) return cut;
  const auto l = static_cast<std::int32_t>(ReadLe(buffer, 0, 4));
  if (l < 0 || static_cast<std::size_t>(l) > maxBody) {
    cut.status = FrameCut::kMalformed;
    return cut;
  }
  if (buffer.size() - 4 < static_cast<std::size_t>(l)) return cut;
  cut.status = FrameCut::kComplete;
  cut.body = std::string(buffer.substr(4, static_cast<std::size_t>(l)));
  cut.consumed = 4 + static_cast<std::size_t>(l);
  return cut;
}

LinkCipher::LinkCipher(std::string_view sessionKey) : key_(KeyFromText(sessionKey)) {}

std::string LinkCipher::SealFrame(std::string_view text) const { return AesSeal(text, key_, 4); }

std::optional<std::string> LinkCipher::Open(std::string_view envelope, std::string* error) const {
  return AesOpen(envelope, key_, error);
}

std::string PasswordHash(int mode, std::string_view password, std::string_view salt) {
  switch (mode) {
    case 3:
      return password.empty() ? std::string() : Digest(Hash::Md5, password);
    case 5:
      return Digest(Hash::Sha512, std::string(password) + std::string(salt)).substr(8);
    case 6:
      return Pbkdf2(Hash::Sha512, password, salt, 5000, 64).substr(8);
    default:
      throw std::invalid_argument("unknown hash mode");
  }
}

BuiltAuthBlock BuildAuthBlock(const AuthBlockSpec& auth) {
  BuiltAuthBlock built;
  built.sessionKey = auth.sessionKey.empty() ? RandomBytes(16) : auth.sessionKey;
  const bool salted = auth.mode != 3;
  if (salted) built.salt = auth.salt.empty() ? RandomBytes(32) : auth.salt;
  const int hashMode = (auth.mode == 3 || auth.mode == 5 || auth.mode == 6) ? auth.mode : 5;
  const std::string hash = PasswordHash(hashMode, auth.password, built.salt);
  std::string body;
  body.push_back(static_cast<char>(auth.mode));
  body.push_back(static_cast<char>(auth.cipher));
  body += Le(hash.size(), 2) + hash;
  if (salted) body += Le(built.salt.size(), 2) + built.salt;
  if (auth.cipher == kTwofish) {
    body += TwofishSeal(built.sessionKey, auth.password, 2);
    body += TwofishSeal(auth.message, built.sessionKey, 4);
  } else {
    body += AesSeal(built.sessionKey, KeyFromText(auth.password), 2, auth.ivKey);
    body += AesSeal(auth.message, KeyFromText(built.sessionKey), 4, auth.ivMessage);
  }
  built.bytes = Le(body.size(), 4) + body;
  return built;
}

ParsedAuthBlock ParseAuthBlock(std::string_view block, std::string_view password) {
  ParsedAuthBlock r;
  auto fail = [&r](const char* why) {
    r.ok = false;
    r.error = why;
    return r;
  };
  Reader in(block);
  std::uint64_t len = 0, mode = 0, cipher = 0, d = 0, s = 0, h = 0, o = 0;
  if (!in.Le(4, len)) return fail("block shorter than its length field");
  if (static_cast<std::int32_t>(len) < 0 || len > in.Left())
    return fail("block length field exceeds the bytes present");
  Reader b(block.substr(4, len));
  r.size = 4 + len;
  std::string_view hash, salt, ekey, emsg;
  if (!b.Le(1, mode) || !b.Le(1, cipher)) return fail("block too short for mode and cipher");
  r.mode = static_cast<int>(mode);
  r.cipher = static_cast<int>(cipher);
  if (mode != 3 && mode != 5 && mode != 6) return fail("unknown hash mode");
  if (cipher != kTwofish && cipher != kAes) return fail("unknown cipher byte");
  if (!b.Le(2, d) || !b.Take(d, hash)) return fail("hash field runs past the block");
  if (mode != 3 && (!b.Le(2, s) || !b.Take(s, salt))) return fail("salt field runs past the block");
  r.hash = std::string(hash);
  r.salt = std::string(salt);
  if (PasswordHash(r.mode, password, salt) != hash) return fail("password hash differs");
  if (!b.Le(2, h) || !b.Take(h, ekey)) return fail("session key field runs past the block");
  if (!b.Le(4, o) || static_cast<std::int32_t>(o) < 0 || !b.Take(o, emsg))
    return fail("message field runs past the block");
  if (b.Left() != 0) return fail("bytes left after the message field");
  if (cipher == kTwofish) {
    r.sessionKey = TwofishOpen(ekey, password);
    r.message = TwofishOpen(emsg, r.sessionKey);
  } else {
    std::string why;
    auto key = AesOpen(ekey, KeyFromText(password), &why);
    if (!key) return fail("session key does not decipher");
    r.sessionKey = *key;
    auto msg = AesOpen(emsg, KeyFromText(r.sessionKey), &why);
    if (!msg) return fail("message does not decipher");
    r.message = *msg;
  }
  if (r.sessionKey.size() != 16) return fail("session key is not 16 bytes");
  r.ok = true;
  return r;
}

ParsedLogin ParseLoginMessage(std::string_view message, std::string_view password) {
  ParsedLogin r;
  Reader in(message);
  std::uint64_t total = 0, kind = 0, n = 0;
  std::string_view name;
  if (!in.Le(4, total) || total != in.Left()) {
    r.error = "login length field does not match the message";
    return r;
  }
  if (!in.Le(1, kind) || kind != 4) {
    r.error = "login kind is not 4";
    return r;
  }
  if (!in.Le(2, n) || !in.Take(n, name)) {
    r.error = "agent name runs past the message";
    return r;
  }
  r.agentName = std::string(name);
  r.auth = ParseAuthBlock(message.substr(in.Pos()), password);
  if (!r.auth.ok) {
    r.error = r.auth.error;
    return r;
  }
  if (r.auth.size != in.Left()) {
    r.error = "bytes left after the authentication block";
    return r;
  }
  r.ok = true;
  return r;
}

std::string BuildLoginMessage(std::string_view agentName, const AuthBlockSpec& auth,
                              std::string* sessionKey) {
  const BuiltAuthBlock block = BuildAuthBlock(auth);
  if (sessionKey) *sessionKey = block.sessionKey;
  std::string body = std::string(1, '\x04') + Le(agentName.size(), 2) + std::string(agentName);
  body += block.bytes;
  return Le(body.size(), 4) + body;
}

std::string BuildMode2Request(std::string_view passwordAnsi, std::string_view request,
                              std::optional<Iv> iv) {
  std::string body("\x02\x13", 2);
  body += Le(Crc32c(request.substr(0, 256)), 4);
  body += AesSeal(request, KeyFromText(AnsiToUtf8(passwordAnsi)), 0, iv);
  return Le(body.size(), 4) + body;
}

ReplyCipher::ReplyCipher(int cipher, std::string_view passwordAnsi, std::string_view sessionKey)
    : cipher_(cipher), password_(passwordAnsi), sessionKey_(sessionKey) {}

std::string ReplyCipher::SealFrame(std::string_view text) const {
  if (cipher_ == kTwofish) return TwofishSeal(text, sessionKey_, 4);
  return AesSeal(text, KeyFromText(password_), 4);
}

std::optional<std::string> ReplyCipher::Open(std::string_view body, std::string* error) const {
  if (cipher_ == kTwofish) return TwofishOpen(body, sessionKey_);
  return AesOpen(body, KeyFromText(password_), error);
}

}  // namespace orvik::peer
