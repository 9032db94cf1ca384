// The agent's link crypto against known-answer vectors made by two other implementations: one
// shared by the team (link_vectors_shared.json) and one made with python3-cryptography and
// libnettle by test/fixtures/make_link_vectors.py (link_vectors_third.json).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/link_crypto.h"
#include "core/login_block.h"
#include "core/pbkdf.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using nlohmann::json;

using test::Hex;
using test::Unhex;

std::string U(const json& v) { return Unhex(v.get<std::string>()); }

THashClass HashOf(const std::string& name) {
  if (name == "md5") return THashClass::Md5;
  if (name == "sha1") return THashClass::Sha1;
  if (name == "sha256") return THashClass::Sha256;
  return THashClass::Sha512;
}

class LinkVectors : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::ifstream in(std::string(ORVIK_FIXTURES_DIR) + "/" + GetParam());
    ASSERT_TRUE(in) << GetParam();
    v_ = json::parse(in);
  }
  json v_;
};

TEST_P(LinkVectors, KeyDerivationAndAesEnvelopes) {
  for (const auto& e : v_["derive_aes_key"]) {
    const TAesKey key = DeriveAesKey(U(e["key_text"]));
    EXPECT_EQ(Hex({reinterpret_cast<const char*>(key.data()), key.size()}), e["key"]);
  }
  for (const auto& e : v_["aes_cfb_fixed_iv"]) {
    const std::string ivBytes = U(e["iv"]);
    TAesIv iv;
    std::copy(ivBytes.begin(), ivBytes.end(), iv.begin());
    const TAesKey key = DeriveAesKey(U(e["key_text"]));
    const std::string text = U(e["text"]);
    const int prefix = e["prefix"];
    const std::string envelope = AesCfbEncryptWithIv(text, key, iv, prefix);
    EXPECT_EQ(Hex(envelope), e["envelope"]) << e.dump();
    EXPECT_EQ(AesCfbDecryptRawKey(std::string_view(envelope).substr(prefix), key), text);
    EXPECT_EQ(AesCfbDecrypt(envelope.substr(prefix), U(e["key_text"])), text);
  }
}

TEST_P(LinkVectors, TwofishCfb8) {
  for (const auto& e : v_["twofish_cfb8"]) {
    const std::string key = U(e["key_text"]), text = U(e["text"]);
    const int prefix = e["prefix"];
    const std::string cipher = TwofishCfbEncrypt(text, key, prefix);
    EXPECT_EQ(Hex(cipher), e["cipher"]) << e.dump();
    std::string inPlace = cipher.substr(prefix);
    TwofishCfbDecryptInPlace(inPlace, key);
    EXPECT_EQ(inPlace, text);
    EXPECT_EQ(TwofishCfbDecrypt(cipher.substr(prefix), key), text);
  }
}

TEST_P(LinkVectors, HmacPbkdf2AndPasswordHashes) {
  for (const auto& e : v_["hmac"])
    EXPECT_EQ(Hex(HmacStr(U(e["message"]), U(e["key"]), HashOf(e["hash"]))), e["mac"]) << e.dump();
  for (const auto& e : v_["pbkdf2"])
    EXPECT_EQ(Hex(Pbkdf2Hmac(U(e["password"]), U(e["salt"]), e["rounds"],
                             e["length"].get<std::size_t>(), HashOf(e["hash"]))),
              e["output"])
        << e.dump();
  for (const auto& e : v_["hash_password"])
    EXPECT_EQ(Hex(HashPassword(e["mode"], U(e["password"]), U(e["salt"]))), e["hash"]) << e.dump();
  for (const auto& e : v_["crc32c"]) EXPECT_EQ(Crc32c(U(e["text"])), e["crc"]) << e.dump();
}

TEST_P(LinkVectors, PassivePacketsDecode) {
  for (const auto& e : v_["passive_packets"]) {
    const std::string packet = U(e["packet"]), password = U(e["password"]);
    std::string key, request;
    if (e["mode"] == 2) {
      ASSERT_TRUE(DecodeRequestMode2(password, packet, request)) << e.dump();
      EXPECT_TRUE(key.empty());
    } else {
      ASSERT_TRUE(DecodeRequestHashed(password, packet, key, request)) << e.dump();
      EXPECT_EQ(Hex(key), e["session_key"]);
      // Twofish packets have no random part: the agent's builder must give the same bytes.
      if (e["cipher"] == kCipherTwofish && e["mode"] == 3) {
        EXPECT_EQ(Hex(BuildAuthBlockWithSalt(3, password, U(e["request"]), key, "")), e["packet"]);
      }
    }
    EXPECT_EQ(Hex(request), e["request"]);
    EXPECT_FALSE(DecodeRequestHashed(password + "x", packet, key, request) ||
                 DecodeRequestMode2(password + "x", packet, request))
        << "wrong password accepted: " << e.dump();
  }
}

TEST_P(LinkVectors, LoginMessageDecodes) {
  for (const auto& e : v_["login_message"]) {
    const std::string message = U(e["message"]), name = U(e["agent_name"]);
    ASSERT_GE(message.size(), 7 + name.size());
    EXPECT_EQ(message.substr(4, 3 + name.size()),
              std::string("\x04", 1) + static_cast<char>(name.size()) + '\0' + name);
    std::string key, init;
    ASSERT_TRUE(DecodeRequestHashed(U(e["password"]), message.substr(7 + name.size()), key, init));
    EXPECT_EQ(Hex(key), e["session_key"]);
    EXPECT_EQ(Hex(init), e["init_text"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, LinkVectors,
                         ::testing::Values("link_vectors_shared.json", "link_vectors_third.json"),
                         [](const auto& info) {
                           return std::string(info.param).find("shared") != std::string::npos
                                      ? std::string("Shared")
                                      : std::string("Third");
                         });

}  // namespace
}  // namespace orvik
