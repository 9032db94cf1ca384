// Password hashes, the authentication block and the login message, and the passive request
// decoders, crossed with the test peer's independent implementation in both directions.
#include "core/login_block.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/link_crypto.h"
#include "peer/peer_crypto.h"

namespace orvik {
namespace {

const std::string kPassword = "Pa55word";
const std::string kRequest = "TESTWrap1\nTEST-Ping\n127.0.0.1\n";

std::string Le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

TEST(HashPassword, ModesAndRefusals) {
  EXPECT_EQ(HashPassword(3, "", "ignored"), "");
  EXPECT_EQ(HashPassword(3, kPassword, "ignored"), peer::Digest(peer::Hash::Md5, kPassword));
  EXPECT_EQ(HashPassword(5, kPassword, "salt"),
            peer::Digest(peer::Hash::Sha512, kPassword + "salt").substr(8));
  EXPECT_EQ(HashPassword(5, kPassword, "salt").size(), 56u);
  EXPECT_EQ(HashPassword(6, kPassword, "salt").size(), 56u);
  for (int mode : {0, 2, 4, 7, 19}) {
    try {
      HashPassword(mode, kPassword, "");
      ADD_FAILURE() << "mode " << mode << " accepted";
    } catch (const ELinkCryptoError& e) {
      EXPECT_STREQ(e.what(), "unknown hash mode");
    }
  }
  EXPECT_EQ(Md5Digest(""), "");
  EXPECT_EQ(Sha512Digest("").size(), 64u);
}

TEST(AuthBlock, SaltLengthAvoids128) {
  for (int r = 0; r < 8; ++r) {
    EXPECT_EQ(AuthSaltLength(90, r), r == 6 ? 37u : 32u + r) << r;
    EXPECT_EQ(AuthSaltLength(8, r), 32u + r);
  }
  // Built blocks for a 90-byte password never carry a 38-byte salt.
  const std::string password(90, 'p');
  std::set<std::size_t> seen;
  for (int i = 0; i < 200; ++i) {
    std::string key;
    const std::string block = BuildAuthBlock(5, password, "m", key, false);
    const peer::ParsedAuthBlock p = peer::ParseAuthBlock(block, password);
    ASSERT_TRUE(p.ok) << p.error;
    seen.insert(p.salt.size());
  }
  EXPECT_EQ(seen.count(38), 0u);
  EXPECT_GE(*seen.begin(), 32u);
  EXPECT_LE(*seen.rbegin(), 39u);
  EXPECT_GT(seen.size(), 3u);  // 200 draws reach more than three of the seven lengths
}

TEST(LoginMessage, BytesForAgentA) {
  std::string key;
  const std::string init = "orvikcInit\nLastUpdateTime = 0000000000000000\n\r";
  const std::string m = BuildLoginMessage("A", kPassword, init, key, false);
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(m.substr(0, 4), Le32(static_cast<std::uint32_t>(m.size() - 4)));
  EXPECT_EQ(m.substr(4, 4), std::string("\x04\x01\x00\x41", 4));
  EXPECT_EQ(m.substr(8, 4), Le32(static_cast<std::uint32_t>(m.size() - 12)));
  EXPECT_EQ(m.substr(12, 2), "\x05\x13");
  EXPECT_EQ(m.substr(14, 2), std::string("\x38\x00", 2));  // 56-byte hash
  const std::size_t saltLen = static_cast<unsigned char>(m[72]);
  EXPECT_GE(saltLen, 31u);
  EXPECT_LE(saltLen, 39u);
  // The AES-enciphered session key field holds 48.
  EXPECT_EQ(m.substr(74 + saltLen, 2), std::string("\x30\x00", 2));

  const peer::ParsedLogin login = peer::ParseLoginMessage(m, kPassword);
  ASSERT_TRUE(login.ok) << login.error;
  EXPECT_EQ(login.agentName, "A");
  EXPECT_EQ(login.auth.sessionKey, key);
  EXPECT_EQ(login.auth.message, init);
  EXPECT_FALSE(peer::ParseLoginMessage(m, "pa55word").ok);

  // The link key is DeriveAesKey(session key) on both sides.
  const TAesKey linkKey = DeriveAesKey(key);
  const peer::LinkCipher server(login.auth.sessionKey);
  const std::string frame = AesCfbEncryptRawKey("orvikIdle2\n\r", linkKey, 4);
  const peer::FrameCut cut = peer::CutFrame(frame);
  ASSERT_EQ(cut.status, peer::FrameCut::kComplete);
  EXPECT_EQ(server.Open(cut.body), "orvikIdle2\n\r");
  const std::string reply = server.SealFrame("200\nOk\n\r");
  ASSERT_TRUE(IsCompleteFrame(reply));
  EXPECT_EQ(AesCfbDecryptRawKey(std::string_view(reply).substr(4), linkKey), "200\nOk\n\r");
}

TEST(LoginMessage, KeepFlagReusesTheSessionKey) {
  std::string key = std::string(16, '\x11');
  const std::string m = BuildLoginMessage("agent", kPassword, "init", key, true);
  EXPECT_EQ(key, std::string(16, '\x11'));
  EXPECT_EQ(peer::ParseLoginMessage(m, kPassword).auth.sessionKey, key);
  BuildLoginMessage("agent", kPassword, "init", key, false);
  EXPECT_NE(key, std::string(16, '\x11'));
}

TEST(AuthBlock, AgentBlocksOpenInThePeer) {
  for (int mode : {3, 5, 6}) {
    for (const std::string& password : {kPassword, std::string()}) {
      std::string key;
      const std::string block = BuildAuthBlock(mode, password, kRequest, key, false);
      const peer::ParsedAuthBlock p = peer::ParseAuthBlock(block, password);
      ASSERT_TRUE(p.ok) << mode << ": " << p.error;
      EXPECT_EQ(p.cipher, mode == 3 ? peer::kTwofish : peer::kAes);
      EXPECT_EQ(p.sessionKey, key);
      EXPECT_EQ(p.message, kRequest);
      if (mode == 3) {
        EXPECT_EQ(p.hash.size(), password.empty() ? 0u : 16u);
        // Twofish session key field: 2-byte length 16, then 16 bytes.
        EXPECT_EQ(block.substr(8 + p.hash.size(), 2), std::string("\x10\x00", 2));
      }
      // The passive decoder reads what the agent builds.
      std::string gotKey, request;
      ASSERT_TRUE(DecodeRequestHashed(password, block, gotKey, request));
      EXPECT_EQ(gotKey, key);
      EXPECT_EQ(request, kRequest);
    }
  }
}

// Every mode and cipher byte the server may choose, built by the peer, decoded by the agent.
TEST(PassiveDecode, AcceptsEveryPeerPacketAndRefusesTheWrongPassword) {
  for (int mode : {3, 5, 6}) {
    for (int cipher : {peer::kTwofish, peer::kAes}) {
      peer::AuthBlockSpec auth;
      auth.mode = mode;
      auth.cipher = cipher;
      auth.password = kPassword;
      auth.message = kRequest;
      const peer::BuiltAuthBlock built = peer::BuildAuthRequest(auth);
      std::string key, request;
      ASSERT_TRUE(DecodeRequestHashed(kPassword, built.bytes, key, request)) << mode << cipher;
      EXPECT_EQ(key, built.sessionKey);
      EXPECT_EQ(request, kRequest);
      EXPECT_FALSE(DecodeRequestHashed("Pa55worD", built.bytes, key, request));
      EXPECT_TRUE(key.empty() && request.empty());

      // The reply: cipher 19 is keyed by the password, 18 by the session key.
      const std::string reply = "200\nOk\n\r";
      const std::string sealed = cipher == kCipherAes
                                     ? AesCfbEncrypt(reply, kPassword, 4)
                                     : TwofishCfbEncrypt(reply, built.sessionKey, 4);
      const peer::FrameCut cut = peer::CutFrame(sealed);
      ASSERT_EQ(cut.status, peer::FrameCut::kComplete);
      EXPECT_EQ(peer::ReplyCipher(cipher, kPassword, built.sessionKey).Open(cut.body), reply);
      if (cipher == kCipherAes) {
        EXPECT_NE(peer::LinkCipher(built.sessionKey).Open(cut.body), reply);
      }
      // Later frames from the server on the same connection use the same keys.
      const std::string later =
          peer::ReplyCipher(cipher, kPassword, built.sessionKey).SealFrame("discovery");
      EXPECT_EQ(cipher == kCipherAes ? AesCfbDecrypt(later.substr(4), kPassword)
                                     : TwofishCfbDecrypt(later.substr(4), built.sessionKey),
                "discovery");
    }
  }
}

TEST(PassiveDecode, Mode2FromThePeer) {
  // The body is keyed by the UTF-8 form of the password; the CRC covers 256 bytes at most.
  const std::string longRequest = kRequest + std::string(600, 'z');
  for (const std::string& password : {kPassword, std::string("pr\xe9\x80"), std::string()}) {
    for (const std::string& request : {kRequest, longRequest}) {
      const std::string packet = peer::BuildMode2Request(password, request);
      std::string got;
      ASSERT_TRUE(DecodeRequestMode2(password, packet, got)) << password;
      EXPECT_EQ(got, request);
      EXPECT_FALSE(DecodeRequestMode2(password + "!", packet, got));
      EXPECT_EQ(got, "");
    }
  }
  // Past byte 256 the CRC does not look: a changed tail still decodes (to a changed text).
  std::string packet = peer::BuildMode2Request(kPassword, longRequest);
  packet[10 + 16 + 400] ^= 0x20;
  std::string got;
  ASSERT_TRUE(DecodeRequestMode2(kPassword, packet, got));
  EXPECT_EQ(got.size(), longRequest.size());
  EXPECT_NE(got, longRequest);
}

TEST(PassiveDecode, RefusesMalformedPackets) {
  peer::AuthBlockSpec auth;
  auth.password = kPassword;
  auth.message = kRequest;
  const std::string good5 = peer::BuildAuthRequest(auth).bytes;
  const std::string good2 = peer::BuildMode2Request(kPassword, kRequest);
  auto setLength = [](std::string p, std::int64_t delta) {
    const std::string l = Le32(static_cast<std::uint32_t>(p.size() - 4 + delta));
    return p.replace(0, 4, l);
  };
  auto setByte = [](std::string p, std::size_t at, char v) {
    p[at] = v;
    return p;
  };
  std::string saltPastEnd = good5;  // salt length field sits after the 56-byte hash
  saltPastEnd[64] = '\xff';
  saltPastEnd[65] = '\x7f';
  std::string negativeBody = good5;
  const std::size_t o = good5.size() - 4 - (32 + kRequest.size() / 16 * 16);  // message field
  negativeBody.replace(o, 4, Le32(0xFFFFFFF0u));

  const struct {
    const char* what;
    std::string packet;
  } hashed[] = {
      {"length one less", setLength(good5, -1)},
      {"length one more", setLength(good5, 1)},
      {"mode 4", setByte(good5, 4, 4)},
      {"mode 7", setByte(good5, 4, 7)},
      {"cipher 17", setByte(good5, 5, 17)},
      {"hash length past end", setByte(good5, 7, '\x7f')},
      {"salt past end", saltPastEnd},
      {"negative message length", negativeBody},
      {"13 bytes", good5.substr(0, 13)},
  };
  for (const auto& c : hashed) {
    std::string key = "x", request = "x";
    EXPECT_FALSE(DecodeRequestHashed(kPassword, c.packet, key, request)) << c.what;
    EXPECT_TRUE(key.empty() && request.empty()) << c.what;
  }
  const struct {
    const char* what;
    std::string packet;
  } mode2[] = {
      {"cipher 18", setByte(good2, 5, 18)},
      {"mode 3", setByte(good2, 4, 3)},
      {"length one less", setLength(good2, -1)},
      {"crc changed", setByte(good2, 6, static_cast<char>(good2[6] ^ 1))},
      {"body not whole blocks", setLength(good2 + "x", 0)},
  };
  for (const auto& c : mode2) {
    std::string request = "x";
    EXPECT_FALSE(DecodeRequestMode2(kPassword, c.packet, request)) << c.what;
    EXPECT_EQ(request, "") << c.what;
  }
  // Every truncation of a valid packet is refused by both decoders without reading past it.
  for (std::size_t n = 0; n < good5.size(); ++n) {
    std::string key, request;
    const std::string cut = setLength(good5.substr(0, n < 4 ? 4 : n), 0).substr(0, n);
    EXPECT_FALSE(DecodeRequestMode2(kPassword, cut, request));
    try {
      EXPECT_FALSE(DecodeRequestHashed(kPassword, cut, key, request) && request == kRequest) << n;
    } catch (const ELinkCryptoError&) {
      // an envelope cut short raises, as the caller expects
    }
  }
}

TEST(PassiveDecode, Mode2WithZeroCrcAndUndecipherableBodyIsRefused) {
  auto setLengthOf = [](std::string p) {
    return p.replace(0, 4, Le32(static_cast<std::uint32_t>(p.size() - 4)));
  };
  // 40 bytes: not whole blocks, so the body cannot decipher whatever the key.
  const std::string packet =
      setLengthOf(Le32(0) + std::string("\x02\x13", 2) + Le32(0) + std::string(40, 'b'));
  std::string request = "x";
  EXPECT_FALSE(DecodeRequestMode2(kPassword, packet, request));
  EXPECT_EQ(request, "");
  // A real empty request (one block of padding only) still decodes: its CRC is 0. Made from
  // a 15-byte envelope by turning its plain block into sixteen bytes of 16.
  std::string env = AesCfbEncrypt(std::string(15, 'A'), kPassword, 0);
  for (int i = 0; i < 16; ++i) env[16 + i] ^= (i < 15 ? 'A' : '\x01') ^ '\x10';
  const std::string empty = Le32(0) + std::string("\x02\x13", 2) + Le32(0) + env;
  request = "x";
  EXPECT_TRUE(DecodeRequestMode2(kPassword, setLengthOf(empty), request));
  EXPECT_EQ(request, "");
}

TEST(PassiveDecode, HashedBodyThatDoesNotDecipherRaises) {
  peer::AuthBlockSpec auth;
  auth.password = kPassword;
  auth.message = kRequest;
  std::string packet = peer::BuildAuthRequest(auth).bytes;
  // Cut the message envelope to 40 bytes (not whole blocks) and fix the lengths.
  const std::size_t o = packet.size() - 4 - 48;
  ASSERT_EQ(packet.substr(o, 4), Le32(48));
  packet = packet.substr(0, o) + Le32(40) + packet.substr(o + 4, 40);
  packet.replace(0, 4, Le32(static_cast<std::uint32_t>(packet.size() - 4)));
  std::string key, request;
  EXPECT_THROW(DecodeRequestHashed(kPassword, packet, key, request), ELinkCryptoError);
  EXPECT_TRUE(key.empty() && request.empty());
}

}  // namespace
}  // namespace orvik
