// The SSH engine's cryptography: the run-time binding, ciphers, HMACs, the older protocol's
// CRC, big-number encodings and the key derivation, against published vectors and an
// independent SHA-1 (nettle).
#include <gtest/gtest.h>
#include <nettle/sha1.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tls_provider.h"
#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_cipher.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_mac.h"
#include "ssh/ssh_packets.h"
#include "ssh_fake_link.h"

namespace orvik {
namespace {

using test::Hex;
using test::U8;
using test::Unhex;

class SshCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { test::BindCryptoOrFail(); }
};

// The first binding, raced by several runners as the SSH test does it: the ones that find the
// binding ready read the entry points and flags without a lock (a ThreadSanitizer build shows
// any unordered access). First in this file so that nothing has bound before.
TEST(SshCryptoBinding, ConcurrentFirstBindPublishesEverything) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&complete] {
      std::string err;
      if (!SshCryptoReady() && !BindSshCrypto(err)) return;
      if (SshCryptoMissing().empty() && SshAesAvailable() && SshCrypto().RAND_bytes != nullptr)
        ++complete;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete.load(), kThreads);
}

TEST_F(SshCryptoTest, BindingLoadsOpenSslAndSwitchesTheTlsProvider) {
  EXPECT_TRUE(SshCryptoReady());
  EXPECT_TRUE(SshAesAvailable());
  EXPECT_FALSE(TlsProviderIsNone());
  std::string err;
  EXPECT_TRUE(BindSshCrypto(err));  // a second call only checks the load
}

TEST_F(SshCryptoTest, HmacMatchesRfc2202) {
  struct Case {
    bool sha1;
    std::string key, data, digest;
  };
  const std::string k25 = Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819");
  const std::vector<Case> cases = {
      {true, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {true, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {true, std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {true, k25, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {true, std::string(20, '\x0c'), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {false, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {false, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {false, std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {false, k25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TSSH2MAC> mac = NewSshMac(c.sha1 ? "hmac-sha1" : "hmac-md5");
    mac->SetKey(U8(c.key), static_cast<int>(c.key.size()));
    std::string out(static_cast<size_t>(mac->MacSize()), '\0');
    mac->ComputeRaw(U8(c.data), static_cast<int>(c.data.size()),
                    reinterpret_cast<std::uint8_t*>(out.data()));
    EXPECT_EQ(Hex(out), c.digest) << mac->Name() << " " << c.data.substr(0, 8);
  }
}

TEST_F(SshCryptoTest, PacketMacCoversTheSequenceNumberAndDetectsChanges) {
  TSSH2MACSHA1 mac;
  const std::string key(20, '\x0b');
  mac.SetKey(U8(key));
  std::string packet = "Hi There" + std::string(20, '\0');
  mac.MakeMAC(reinterpret_cast<std::uint8_t*>(packet.data()), 8, 0x01020304);
  std::string expected(20, '\0');
  const std::string withSeq = std::string("\x01\x02\x03\x04", 4) + "Hi There";
  mac.ComputeRaw(U8(withSeq), 12, reinterpret_cast<std::uint8_t*>(expected.data()));
  EXPECT_EQ(Hex(packet.substr(8)), Hex(expected));
  EXPECT_TRUE(mac.VerifyMAC(U8(packet), 8, 0x01020304));
  EXPECT_FALSE(mac.VerifyMAC(U8(packet), 8, 0x01020305));
  packet[3] ^= 1;
  EXPECT_FALSE(mac.VerifyMAC(U8(packet), 8, 0x01020304));
}

struct KnownAnswer {
  std::string name, key, iv, plain, cipher;
};

TEST_F(SshCryptoTest, CiphersMatchKnownAnswers) {
  const std::string des = "0123456789abcdef";
  const std::vector<KnownAnswer> cases = {
      // NIST SP 800-38A F.2.1 and F.5.1.
      {"aes128-cbc", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {"aes128-ctr", "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "6bc1bee22e409f96e93d7e117393172a", "874d6191b620e3261bef6864990db6ce"},
      // Three equal DES keys make triple DES single DES: "Now is t" under 0123456789abcdef.
      {"3des-cbc", des + des + des, "0000000000000000", "4e6f772069732074", "3fa40e8a984d4815"},
      // Blowfish CBC, the classic 16-byte-key vector.
      {"blowfish-cbc", "0123456789abcdeff0e1d2c3b4a59687", "fedcba9876543210",
       "37363534333231204e6f77206973207468652074696d6520666f722000000000",
       "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TSSHCipher> enc = NewSshCipher(c.name);
    ASSERT_TRUE(enc) << c.name;
    const std::string key = Unhex(c.key), iv = Unhex(c.iv);
    enc->SetIV(U8(iv));
    enc->SetKey(U8(key));
    std::string data = Unhex(c.plain);
    enc->Encrypt(U8(data), reinterpret_cast<std::uint8_t*>(data.data()),
                 static_cast<int>(data.size()));
    EXPECT_EQ(Hex(data), c.cipher) << c.name;
  }
}

TEST_F(SshCryptoTest, OlderProtocolTripleDesWithEqualKeysIsDesAndIgnoresTheVector) {
  const std::string des = Unhex("0123456789abcdef");
  const std::string key = des + des + des;
  TSSH1DES3 c;
  const std::string iv = Unhex("ffffffffffffffff");
  c.SetIV(U8(iv));  // the older protocol always starts from zero vectors
  c.SetKey(U8(key));
  std::string data = Unhex("4e6f772069732074");
  c.Encrypt(U8(data), reinterpret_cast<std::uint8_t*>(data.data()), 8);
  EXPECT_EQ(Hex(data), "3fa40e8a984d4815");
}

TEST_F(SshCryptoTest, EveryCipherRoundTripsInChunks) {
  const std::vector<std::string> names = {"3des-cbc",   "blowfish-cbc", "aes128-cbc",
                                          "aes192-cbc", "aes256-cbc",   "aes128-ctr",
                                          "aes192-ctr", "aes256-ctr",   "ssh1-3des"};
  std::string plain(96, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + 1);
  const std::string key(32, '\x42'), iv(16, '\x17');
  for (const auto& name : names) {
    auto make1 = [&]() -> std::unique_ptr<TSSHCipher> {
      if (name == "ssh1-3des") return std::make_unique<TSSH1DES3>();
      return NewSshCipher(name);
    };
    auto enc = make1(), dec = make1();
    for (auto* c : {enc.get(), dec.get()}) {
      c->SetIV(U8(iv));
      c->SetKey(U8(key));
    }
    std::string data = plain;
    auto* p = reinterpret_cast<std::uint8_t*>(data.data());
    enc->Encrypt(p, p, 96);
    EXPECT_NE(data, plain) << name;
    // Decrypted in pieces of different block multiples, as the packet reader does.
    const int b = enc->BlockSize();
    dec->Decrypt(p, p, b);
    dec->Decrypt(p + b, p + b, 2 * b);
    dec->Decrypt(p + 3 * b, p + 3 * b, 96 - 3 * b);
    EXPECT_EQ(data, plain) << name;
  }
}

TEST_F(SshCryptoTest, CipherNamesAndSizes) {
  TSSHAes odd(100);
  EXPECT_EQ(odd.Name(), "aes128-cbc");
  EXPECT_EQ(odd.KeyBits(), 128);
  EXPECT_EQ(TSSHAesCTR(192).Name(), "aes192-ctr");
  EXPECT_EQ(NewSshCipher("aes256-cbc")->KeyBytes(), 32);
  EXPECT_EQ(NewSshCipher("3des-cbc")->KeyBytes(), 24);
  EXPECT_EQ(NewSshCipher("arcfour"), nullptr);
  // A length that is not a block multiple is refused instead of read past.
  auto c = NewSshCipher("aes128-cbc");
  std::string key(16, 'k');
  c->SetKey(U8(key));
  std::uint8_t buf[20] = {};
  EXPECT_THROW(c->Encrypt(buf, buf, 20), ESSHError);
}

TEST(SshCrcTest, OlderProtocolCrcHasNoComplement) {
  EXPECT_EQ(SshCrc32Update(0, "abc", 3), 0xCA6598D0u);
  EXPECT_EQ(SshCrc32Update(SshCrc32Update(0, "a", 1), "bc", 2), 0xCA6598D0u);
}

TEST_F(SshCryptoTest, BigNumbersUseBothProtocolsEncodings) {
  struct Case {
    unsigned long value;
    std::string mpint, ssh1;
  };
  const std::vector<Case> cases = {
      {0x80, "000000020080", "000880"},
      {0x7F, "000000017f", "00077f"},
      {0, "00000000", "0000"},
      {0x1234, "000000021234", "000d1234"},
  };
  for (const auto& c : cases) {
    TBigNum bn = NewBigNum();
    SshCrypto().BN_set_word(bn.get(), c.value);
    TSSHBuffer b2, b1;
    b2.AddSSH2BN(bn.get());
    b1.AddSSH1BN(bn.get());
    EXPECT_EQ(Hex(b2.AsString()), c.mpint) << c.value;
    EXPECT_EQ(Hex(b1.AsString()), c.ssh1) << c.value;
    TBigNum back = NewBigNum();
    ASSERT_TRUE(b2.GetSSH2BN(back.get()));
    EXPECT_EQ(SshCrypto().BN_cmp(back.get(), bn.get()), 0);
    EXPECT_EQ(b2.Length(), 0);
  }
  // Incomplete numbers are left unread.
  TSSHBuffer part;
  part.Add("\x00\x00\x00\x05\x01\x02", 6);
  TBigNum bn = NewBigNum();
  EXPECT_FALSE(part.GetSSH2BN(bn.get()));
  EXPECT_EQ(part.Length(), 6);
}

std::string NettleSha1(const std::string& data) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data.size(), U8(data));
  std::string out(20, '\0');
  sha1_digest(&ctx, 20, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

TEST_F(SshCryptoTest, DeriveKeyChainsTwoDigests) {
  TBigNum k = NewBigNum();
  SshCrypto().BN_set_word(k.get(), 0x80FF01);
  const std::string h(20, '\x11'), sid(20, '\x22');
  const std::string mpintK = Unhex("000000040080ff01");
  const std::string k1 = NettleSha1(mpintK + h + "C" + sid);
  const std::string k2 = NettleSha1(mpintK + h + k1);
  EXPECT_EQ(Hex(DeriveKey(k.get(), h, 'C', sid)), Hex(k1 + k2));
}

TEST(SshBufferTest, StringsLengthsAndLimit) {
  TSSHBuffer b(4);
  b.AddString("abc");
  b.AddInteger(7);
  std::string s;
  ASSERT_TRUE(b.GetString(s));
  EXPECT_EQ(s, "abc");
  std::uint32_t v = 0;
  ASSERT_TRUE(b.GetInteger(v));
  EXPECT_EQ(v, 7u);
  // A length beyond the data leaves it unread.
  b.Add("\x00\x00\x00\x09xy", 6);
  EXPECT_FALSE(b.GetString(s));
  EXPECT_EQ(b.Length(), 6);
  // Growth stops at the limit before anything is allocated.
  TSSHBuffer big(16);
  EXPECT_THROW(big.Ensure(kSshMaxBuffer + 1), ESSHError);
  big.Ensure(kSshMaxBuffer);
  EXPECT_THROW(
      {
        big.Increase(kSshMaxBuffer);
        big.AddByte(1);
      },
      ESSHError);
}

}  // namespace
}  // namespace orvik
