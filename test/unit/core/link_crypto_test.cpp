// Ciphers, key derivation, HMAC/PBKDF2 and the frame test of the agent link, checked against
// OpenSSL (through the test peer and directly) rather than against the code's own steps.
#include "core/link_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/pbkdf.h"
#include "peer/peer_crypto.h"

namespace orvik {
namespace {

std::string KeyBytes(const TAesKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

TEST(DeriveAesKey, PadsShortKeyTextsWithTheirLength) {
  EXPECT_EQ(KeyBytes(DeriveAesKey("")), peer::Digest(peer::Hash::Sha256, std::string(256, '\0')));
  EXPECT_EQ(KeyBytes(DeriveAesKey("abc")),
            peer::Digest(peer::Hash::Sha256, "abc" + std::string(253, '\x03')));
  const std::string k255(255, 'k'), k256(256, 'k'), k300(300, 'z');
  EXPECT_EQ(KeyBytes(DeriveAesKey(k255)), peer::Digest(peer::Hash::Sha256, k255 + '\xff'));
  EXPECT_EQ(KeyBytes(DeriveAesKey(k256)), peer::Digest(peer::Hash::Sha256, k256));
  EXPECT_EQ(KeyBytes(DeriveAesKey(k300)), peer::Digest(peer::Hash::Sha256, k300));
}

TEST(AesCfb, EnvelopeLengthsAndPrefixes) {
  const struct {
    std::size_t text, envelope;
  } cases[] = {{1, 32}, {15, 32}, {16, 48}, {17, 48}, {31, 48}, {32, 64}, {1000, 1024}};
  for (const auto& c : cases) {
    const std::string text(c.text, 't');
    for (int prefix : {0, 2, 4}) {
      const std::string out = AesCfbEncrypt(text, "pw", prefix);
      ASSERT_EQ(out.size(), prefix + c.envelope) << c.text << "/" << prefix;
      std::size_t held = 0;
      for (int i = prefix - 1; i >= 0; --i) held = held * 256 + static_cast<unsigned char>(out[i]);
      if (prefix) {
        EXPECT_EQ(held, c.envelope);
      }
      EXPECT_EQ(AesCfbDecrypt(out.substr(prefix), "pw"), text);
      // The peer (OpenSSL) opens the same envelope.
      EXPECT_EQ(peer::AesOpen(out.substr(prefix), peer::KeyFromText("pw")), text);
    }
  }
  EXPECT_EQ(AesCfbEncrypt("", "pw", 4), "");
  EXPECT_EQ(AesCfbEncryptRawKey("", DeriveAesKey("pw"), 2), "");
}

TEST(AesCfb, FreshIvPerCallButTwofishIsDeterministic) {
  const std::string text = "GetInfo\n\r";
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) seen.insert(AesCfbEncrypt(text, "key", 0));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(TwofishCfbEncrypt(text, "key", 0), TwofishCfbEncrypt(text, "key", 0));
}

TEST(AesCfb, DecryptsWhatThePeerEncrypts) {
  const TAesKey key = DeriveAesKey("session");
  for (std::size_t n : {1u, 16u, 4095u, 70000u}) {
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(i * 7);
    EXPECT_EQ(AesCfbDecryptRawKey(peer::AesSeal(text, KeyBytes(key), 0), key), text) << n;
  }
}

// An envelope whose last plain byte is `last`: in CFB the last ciphertext byte maps straight
// onto the last plain byte, so flipping it sets the padding byte without touching the rest.
std::string WithLastPlainByte(const std::string& text, std::string_view keyText, char last) {
  std::string env = AesCfbEncrypt(text, keyText, 0);
  const char pad = static_cast<char>(16 - text.size() % 16);
  env.back() = static_cast<char>(env.back() ^ pad ^ last);
  return env;
}

TEST(AesCfb, RefusesBadLengthsAndPadding) {
  const TAesKey key = DeriveAesKey("k");
  const std::string bad17 = WithLastPlainByte("hello", "k", 17);
  for (const std::string& input : {std::string(16, 'x'), std::string(40, 'x'), bad17}) {
    EXPECT_THROW(AesCfbDecryptRawKey(input, key), ELinkCryptoError) << input.size();
    EXPECT_THROW(AesCfbDecrypt(input, "k"), ELinkCryptoError);
    EXPECT_EQ(AesCfbDecryptBuffer(input.data(), input.size(), "k"), "");
  }
  EXPECT_EQ(AesCfbDecryptRawKey("", key), "");
  EXPECT_THROW(AesCfbDecrypt("", "k"), ELinkCryptoError);
  EXPECT_EQ(AesCfbDecryptBuffer(nullptr, 0, "k"), "");
  // Padding 0 removes nothing; padding 16 removes a whole block. Other pad bytes are not checked.
  EXPECT_EQ(AesCfbDecrypt(WithLastPlainByte("hello", "k", 0), "k").size(), 16u);
  EXPECT_EQ(AesCfbDecrypt(WithLastPlainByte("hello", "k", 16), "k"), "");
  try {
    AesCfbDecryptRawKey(bad17, key);
  } catch (const ELinkCryptoError& e) {
    EXPECT_NE(std::string(e.what()).find("padding"), std::string::npos);
  }
}

TEST(AesCfb, DecryptBufferReadsOnlyItsSlice) {
  const std::string env = AesCfbEncrypt("inside", "pw", 0);
  const std::string buffer = "head" + env + "tail";
  EXPECT_EQ(AesCfbDecryptBuffer(buffer.data() + 4, env.size(), "pw"), "inside");
}

TEST(TwofishCfb, RoundTripsAndMatchesThePeer) {
  for (std::size_t n : {1u, 15u, 16u, 17u, 300u}) {
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(255 - i);
    for (int prefix : {0, 2, 4}) {
      const std::string c = TwofishCfbEncrypt(text, "stored-key", prefix);
      ASSERT_EQ(c.size(), n + prefix);
      if (prefix) {
        EXPECT_EQ(static_cast<unsigned char>(c[0]), n % 256);
      }
      const std::string body = c.substr(prefix);
      EXPECT_EQ(TwofishCfbDecrypt(body, "stored-key"), text);
      EXPECT_EQ(body, peer::TwofishSeal(text, "stored-key", 0));
      std::string inPlace = body;
      TwofishCfbDecryptInPlace(inPlace, "stored-key");
      EXPECT_EQ(inPlace, text);
    }
    // A wrong key never fails; it gives bytes of the same length.
    const std::string wrong = TwofishCfbDecrypt(TwofishCfbEncrypt(text, "a", 0), "b");
    EXPECT_EQ(wrong.size(), n);
    EXPECT_NE(wrong, text);
  }
  EXPECT_EQ(TwofishCfbEncrypt("", "k", 4), "");
  EXPECT_EQ(TwofishCfbDecrypt("", "k"), "");
}

std::string OpensslHmac(const EVP_MD* md, const std::string& key, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST(Hmac, StandardForA64ByteBlockButNotForSha512) {
  const std::string msg = "The quick brown fox", shortKey = "key", longKey(100, '\x5a');
  for (const std::string& key : {shortKey, std::string(64, 'k'), longKey}) {
    EXPECT_EQ(HmacStr(msg, key, THashClass::Md5), OpensslHmac(EVP_md5(), key, msg));
    EXPECT_EQ(HmacStr(msg, key, THashClass::Sha1), OpensslHmac(EVP_sha1(), key, msg));
    EXPECT_EQ(HmacStr(msg, key, THashClass::Sha256), OpensslHmac(EVP_sha256(), key, msg));
    // SHA-512 keeps the 64-byte block, so it differs from RFC 2104's 128-byte one.
    EXPECT_NE(HmacStr(msg, key, THashClass::Sha512), OpensslHmac(EVP_sha512(), key, msg));
    EXPECT_EQ(HmacStr(msg, key, THashClass::Sha512), peer::Hmac64(peer::Hash::Sha512, key, msg));
  }
  // A key over 64 bytes is hashed first.
  EXPECT_EQ(HmacStr(msg, longKey, THashClass::Sha512),
            HmacStr(msg, HashText(longKey, THashClass::Sha512), THashClass::Sha512));
}

TEST(Pbkdf2, MatchesOpensslWhereTheBlockIsStandard) {
  const struct {
    int rounds;
    std::size_t length;
  } cases[] = {{1, 20}, {2, 20}, {3, 45}, {100, 64}};
  for (const auto& c : cases) {
    std::string want(c.length, '\0');
    PKCS5_PBKDF2_HMAC("pass", 4, reinterpret_cast<const unsigned char*>("NaCl"), 4, c.rounds,
                      EVP_sha256(), static_cast<int>(c.length),
                      reinterpret_cast<unsigned char*>(want.data()));
    EXPECT_EQ(Pbkdf2Hmac("pass", "NaCl", c.rounds, c.length, THashClass::Sha256), want);
  }
  // No rounds counts as one.
  EXPECT_EQ(Pbkdf2Hmac("p", "s", 0, 20, THashClass::Sha1),
            Pbkdf2Hmac("p", "s", 1, 20, THashClass::Sha1));
  // 64 bytes from SHA-512 is a single block: U1 of block 1 alone with one round.
  EXPECT_EQ(Pbkdf2Hmac("p", "s", 1, 64, THashClass::Sha512),
            HmacStr(std::string("s") + Int32ToBE(1), "p", THashClass::Sha512));
  EXPECT_EQ(Pbkdf2Hmac("p", "s", 5, 64, THashClass::Sha512),
            Pbkdf2Hmac("p", "s", 5, 65, THashClass::Sha512).substr(0, 64));
  EXPECT_EQ(Pbkdf2Hmac("p", "s", 5, 0, THashClass::Sha512), "");
}

TEST(PbkdfHelpers, PadXorAndBigEndian) {
  EXPECT_EQ(PadText("ab", '.', 5), "ab...");
  EXPECT_EQ(PadText("abcdef", '.', 5), "abcdef");
  EXPECT_EQ(XorText("\x01\x02", "\x03\x03\x03"), "\x02\x01");
  EXPECT_EQ(Int32ToBE(0x01020304u), "\x01\x02\x03\x04");
}

TEST(Frame, IsCompleteFrame) {
  auto frame = [](std::uint32_t l, std::size_t after) {
    std::string f(4 + after, 'x');
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(l >> (8 * i));
    return f;
  };
  EXPECT_FALSE(IsCompleteFrame(std::string(7, '\0')));
  EXPECT_FALSE(IsCompleteFrame(std::string(7, '\xff')));
  EXPECT_TRUE(IsCompleteFrame(frame(0, 4)));
  EXPECT_FALSE(IsCompleteFrame(frame(100, 99)));
  EXPECT_TRUE(IsCompleteFrame(frame(100, 100)));
  EXPECT_TRUE(IsCompleteFrame(frame(100, 150)));  // the rest starts the next frame
  // A negative length can never be completed: not complete, but malformed.
  EXPECT_FALSE(IsCompleteFrame(frame(0xFFFFFFFCu, 8)));
  EXPECT_TRUE(IsMalformedFrame(frame(0xFFFFFFFCu, 0)));
  EXPECT_FALSE(IsMalformedFrame(frame(100, 0)));
  EXPECT_FALSE(IsMalformedFrame("\xff\xff\xff"));
}

TEST(Crc32c, CheckValuesAndThePeer) {
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  std::string all;
  for (int i = 0; i < 1000; ++i) all.push_back(static_cast<char>(i * 31));
  EXPECT_EQ(Crc32c(all), peer::Crc32c(all));
}

TEST(CryptoRandom, ConcurrentCallersGetDistinctBytes) {
  std::vector<std::string> out(8);
  std::vector<std::thread> threads;
  for (auto& o : out) threads.emplace_back([&o] { o = CryptoRandomText(32); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(out.begin(), out.end()).size(), out.size());
}

}  // namespace
}  // namespace orvik
