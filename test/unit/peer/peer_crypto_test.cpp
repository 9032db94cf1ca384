// The test peer's own link crypto: the published Twofish answers, both vector files, and the
// peer's refusals of malformed logins and frames (the fake server relies on them).
#include "peer/peer_crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_util.h"

namespace orvik::peer {
namespace {

using nlohmann::json;

using orvik::test::Hex;
using orvik::test::Unhex;

std::string U(const json& v) { return Unhex(v.get<std::string>()); }

Hash HashOf(const std::string& name) {
  if (name == "md5") return Hash::Md5;
  if (name == "sha1") return Hash::Sha1;
  if (name == "sha256") return Hash::Sha256;
  return Hash::Sha512;
}

Iv IvOf(const std::string& bytes) {
  Iv iv{};
  std::copy(bytes.begin(), bytes.end(), iv.begin());
  return iv;
}

TEST(PeerTwofish, PublishedKnownAnswers) {
  // Zero plaintext under the keys of the cipher's published test set.
  const struct {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
      {"0123456789abcdeffedcba98765432100011223344556677", "cfd1d2e5a9be9cdf501f13b892bd2248"},
      {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
       "37527be0052334b89f0cfccae87cfa20"},
  };
  for (const auto& c : cases) {
    const auto out = TwofishEncryptBlock(Unhex(c.key), {});
    EXPECT_EQ(Hex({reinterpret_cast<const char*>(out.data()), out.size()}), c.cipher) << c.key;
  }
  EXPECT_THROW(TwofishEncryptBlock("short", {}), std::invalid_argument);
}

class PeerVectors : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::ifstream in(std::string(ORVIK_FIXTURES_DIR) + "/" + GetParam());
    ASSERT_TRUE(in) << GetParam();
    v_ = json::parse(in);
  }
  json v_;
};

TEST_P(PeerVectors, Primitives) {
  for (const auto& e : v_["derive_aes_key"])
    EXPECT_EQ(Hex(KeyFromText(U(e["key_text"]))), e["key"]);
  for (const auto& e : v_["aes_cfb_fixed_iv"]) {
    const std::string key = KeyFromText(U(e["key_text"]));
    const int prefix = e["prefix"];
    const std::string env = AesSeal(U(e["text"]), key, prefix, IvOf(U(e["iv"])));
    EXPECT_EQ(Hex(env), e["envelope"]) << e.dump();
    EXPECT_EQ(AesOpen(env.substr(prefix), key), U(e["text"]));
  }
  for (const auto& e : v_["twofish_cfb8"]) {
    const int prefix = e["prefix"];
    const std::string c = TwofishSeal(U(e["text"]), U(e["key_text"]), prefix);
    EXPECT_EQ(Hex(c), e["cipher"]) << e.dump();
    EXPECT_EQ(TwofishOpen(c.substr(prefix), U(e["key_text"])), U(e["text"]));
  }
  for (const auto& e : v_["hmac"])
    EXPECT_EQ(Hex(Hmac64(HashOf(e["hash"]), U(e["key"]), U(e["message"]))), e["mac"]);
  for (const auto& e : v_["pbkdf2"])
    EXPECT_EQ(Hex(Pbkdf2(HashOf(e["hash"]), U(e["password"]), U(e["salt"]), e["rounds"],
                         e["length"].get<std::size_t>())),
              e["output"]);
  for (const auto& e : v_["hash_password"])
    EXPECT_EQ(Hex(PasswordHash(e["mode"], U(e["password"]), U(e["salt"]))), e["hash"]);
  for (const auto& e : v_["crc32c"]) EXPECT_EQ(Crc32c(U(e["text"])), e["crc"]);
}

TEST_P(PeerVectors, PacketsAndLogins) {
  for (const auto& e : v_["passive_packets"]) {
    const std::string packet = U(e["packet"]), password = U(e["password"]);
    if (e["mode"] == 2) {
      // The peer builds mode-2 packets itself; with the vector's IV the bytes must match.
      const std::string iv = packet.substr(10, 16);
      EXPECT_EQ(Hex(BuildMode2Request(password, U(e["request"]), IvOf(iv))), e["packet"])
          << e.dump();
      continue;
    }
    const ParsedAuthBlock p = ParseAuthBlock(packet, password);
    ASSERT_TRUE(p.ok) << p.error << " " << e.dump();
    EXPECT_EQ(Hex(p.message), e["request"]);
    EXPECT_EQ(Hex(p.sessionKey), e["session_key"]);
    EXPECT_FALSE(ParseAuthBlock(packet, password + "x").ok);
  }
  for (const auto& e : v_["login_message"]) {
    const ParsedLogin login = ParseLoginMessage(U(e["message"]), U(e["password"]));
    ASSERT_TRUE(login.ok) << login.error;
    EXPECT_EQ(Hex(login.agentName), e["agent_name"]);
    EXPECT_EQ(Hex(login.auth.message), e["init_text"]);
    EXPECT_EQ(Hex(login.auth.sessionKey), e["session_key"]);
    EXPECT_EQ(Hex(login.auth.salt), e["salt"]);
    EXPECT_EQ(login.auth.mode, 5);
    EXPECT_EQ(login.auth.cipher, kAes);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PeerVectors,
                         ::testing::Values("link_vectors_shared.json", "link_vectors_third.json"),
                         [](const auto& info) {
                           return std::string(info.param).find("shared") != std::string::npos
                                      ? std::string("Shared")
                                      : std::string("Third");
                         });

TEST(PeerLogin, RefusesMalformedMessagesWithoutReadingPastThem) {
  AuthBlockSpec auth;
  auth.password = "secret";
  auth.message = "orvikcInit\n";
  std::string key;
  const std::string good = BuildLoginMessage("agent", auth, &key);
  ASSERT_TRUE(ParseLoginMessage(good, "secret").ok);
  EXPECT_EQ(ParseLoginMessage(good, "Secret").error, "password hash differs");
  // Every truncation, and a byte too many, is refused with a reason.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const ParsedLogin p = ParseLoginMessage(good.substr(0, n), "secret");
    EXPECT_FALSE(p.ok) << n;
    EXPECT_FALSE(p.error.empty());
  }
  EXPECT_FALSE(ParseLoginMessage(good + "x", "secret").ok);
  std::string kind = good;
  kind[4] = 3;
  EXPECT_EQ(ParseLoginMessage(kind, "secret").error, "login kind is not 4");
}

TEST(PeerFrames, CutFrameKeepsTheRestAndFlagsBadLengths) {
  LinkCipher link(std::string(16, 'k'));
  const std::string a = link.SealFrame("first\n"), b = link.SealFrame("second\n");
  const std::string stream = a + b.substr(0, 10);
  FrameCut cut = CutFrame(stream);
  ASSERT_EQ(cut.status, FrameCut::kComplete);
  EXPECT_EQ(cut.consumed, a.size());
  EXPECT_EQ(link.Open(cut.body), "first\n");
  EXPECT_EQ(CutFrame(std::string_view(stream).substr(cut.consumed)).status, FrameCut::kIncomplete);
  EXPECT_EQ(CutFrame(std::string("\xff\xff\xff\xff", 4)).status, FrameCut::kMalformed);
  EXPECT_EQ(CutFrame(std::string("\x00\x00\x00\x40", 4), 1000).status, FrameCut::kMalformed);
  std::string error;
  EXPECT_FALSE(link.Open(std::string(40, 'x'), &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace orvik::peer
