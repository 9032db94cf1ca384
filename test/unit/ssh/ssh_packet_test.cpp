// The SSH engine's packet layer and the second protocol's key-exchange offer, fed scripted
// server bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ssh/ssh_cipher.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_mac.h"
#include "ssh/ssh_session.h"
#include "ssh/ssh_packets.h"
#include "ssh_fake_link.h"

namespace orvik {
namespace {

using test::Be32;
using test::FakeSshLink;
using test::Hex;
using test::Plain;
using test::Plain1;
using test::Str;
using test::U8;
using test::Unhex;

// A second-protocol session that records what reaches the session instead of acting on it.
class RecordingSession : public TSSH2Session {
 public:
  void OnPacket(TSSHPacketReceiver& p) override {
    std::string body(static_cast<size_t>(p.Remaining()), '\0');
    p.GetBuffer(body.data(), p.Remaining());
    Seen.push_back(std::to_string(p.PacketType()) + ":" + Hex(body));
  }
  std::vector<std::string> Seen;
};

class RecordingSession1 : public TSSH1Session {
 public:
  void OnPacket(TSSHPacketReceiver& p) override {
    std::string body(static_cast<size_t>(p.Remaining()), '\0');
    p.GetBuffer(body.data(), p.Remaining());
    Seen.push_back(std::to_string(p.PacketType()) + ":" + Hex(body));
  }
  std::vector<std::string> Seen;
};

class SshPacketTest : public ::testing::Test {
 protected:
  void SetUp() override { test::BindCryptoOrFail(); }

  // Keys both sessions' directions alike: a's outgoing matches b's incoming.
  struct Protection {
    std::unique_ptr<TSSHCipher> enc, dec;
    std::unique_ptr<TSSH2MAC> mac1, mac2;
  };
  Protection Protect(TSSHSession& a, TSSHSession& b, const std::string& cipher,
                     const std::string& mac) {
    Protection p;
    const std::string key(32, '\x5a'), iv(16, '\x33'), mk(20, '\x44');
    p.enc = NewSshCipher(cipher);
    p.dec = NewSshCipher(cipher);
    for (auto* c : {p.enc.get(), p.dec.get()}) {
      c->SetIV(U8(iv));
      c->SetKey(U8(key));
    }
    p.mac1 = NewSshMac(mac);
    p.mac2 = NewSshMac(mac);
    p.mac1->SetKey(U8(mk));
    p.mac2->SetKey(U8(mk));
    a.cscipher = p.enc.get();
    a.cshmac = p.mac1.get();
    b.sccipher = p.dec.get();
    b.schmac = p.mac2.get();
    return p;
  }

  void Feed(TSSHSession& s, const std::string& bytes) {
    s.InBuffer.Add(bytes.data(), static_cast<int>(bytes.size()));
    s.OnData();
  }

  std::string ErrorOf(TSSHSession& s, const std::string& bytes) {
    try {
      Feed(s, bytes);
    } catch (const ESSHError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(SshPacketTest, FramingPadsToTheBlockSize) {
  FakeSshLink link;
  RecordingSession s;
  s.Sock = &link;
  s.OutPacket().StartPacket(94);
  s.OutPacket().AddBuffer("abcd", 4);  // 5 bytes with the type
  s.OutPacket().Write();
  ASSERT_EQ(link.Sent.size(), 16u);
  EXPECT_EQ(link.Sent[4], 6);  // padding
  EXPECT_EQ(s.outseq, 1u);     // counted without keys too

  // Block size 16 (AES), 23-byte payload: 4 bytes of padding, 32 bytes, then the MAC.
  RecordingSession peer;
  Protection p = Protect(s, peer, "aes128-cbc", "hmac-md5");
  link.Sent.clear();
  s.OutPacket().StartPacket(94);
  s.OutPacket().AddBuffer(std::string(22, 'x').data(), 22);
  s.OutPacket().Write();
  EXPECT_EQ(link.Sent.size(), 32u + 16u);

  // The older protocol: a 4-byte payload takes 8 bytes of padding.
  FakeSshLink link1;
  RecordingSession1 s1;
  s1.Sock = &link1;
  s1.OutPacket().StartPacket(4);
  s1.OutPacket().AddBuffer("abc", 3);
  s1.OutPacket().Write();
  ASSERT_EQ(link1.Sent.size(), 4u + 8u + 4u + 4u);
  EXPECT_EQ(Hex(link1.Sent.substr(0, 4)), "00000008");
}

TEST_F(SshPacketTest, ReaderGivesTheSamePacketsWhateverTheChunking) {
  struct Case {
    std::string cipher, mac;
  };
  const std::vector<Case> cases = {
      {"", ""}, {"aes128-cbc", "hmac-md5"}, {"aes256-ctr", "hmac-sha1"}, {"3des-cbc", "hmac-sha1"}};
  for (const auto& c : cases) {
    std::vector<std::string> results[2];
    for (int oneByOne = 0; oneByOne < 2; ++oneByOne) {
      FakeSshLink link;
      RecordingSession sender, receiver;
      sender.Sock = &link;
      receiver.Sock = &link;
      Protection p;
      if (!c.cipher.empty()) p = Protect(sender, receiver, c.cipher, c.mac);
      for (int i = 0; i < 3; ++i) {
        sender.OutPacket().StartPacket(static_cast<std::uint8_t>(94 + i));
        const std::string data(static_cast<size_t>(10 + 40 * i), static_cast<char>('a' + i));
        sender.OutPacket().AddString(data);
        sender.OutPacket().Write();
      }
      sender.OutPacket().StartPacket(2);  // ignore: dropped by the reader
      sender.OutPacket().Write();
      const std::string wire = link.Sent;
      link.Sent.clear();
      if (oneByOne) {
        for (char ch : wire) Feed(receiver, std::string(1, ch));
      } else {
        Feed(receiver, wire);
      }
      EXPECT_EQ(receiver.inseq, 4u);
      EXPECT_TRUE(link.Sent.empty());
      results[oneByOne] = receiver.Seen;
    }
    ASSERT_EQ(results[0].size(), 3u) << c.cipher;
    EXPECT_EQ(results[0], results[1]) << c.cipher;
  }
}

TEST_F(SshPacketTest, UnknownTypesAreAnsweredWithTheirSequenceNumber) {
  FakeSshLink link;
  RecordingSession s;
  s.Sock = &link;
  Feed(s, Plain(std::string("\x02", 1)) + Plain(std::string("\x07\x01\x02", 3)));
  EXPECT_TRUE(s.Seen.empty());
  // Message 3 (unimplemented) with the sequence number 1 of the type-7 packet.
  ASSERT_GE(link.Sent.size(), 10u);
  EXPECT_EQ(Hex(link.Sent.substr(5, 5)), "0300000001");
}

TEST_F(SshPacketTest, MalformedPacketsFailBeforeMoreIsAwaited) {
  struct Case {
    std::string bytes, error;
  };
  const std::vector<Case> cases = {
      {Be32(1000001) + std::string(4, '\0'), "Too big packet"},
      {Be32(0x80000000u) + std::string(4, '\0'), "Too big packet"},
      {Be32(2) + std::string(4, '\0'), "bad packet format"},  // shorter than a block
      {Be32(12) + std::string(1, '\x0c') + std::string(11, '\0'), "bad packet format"},  // padding
  };
  for (const auto& c : cases) {
    FakeSshLink link;
    RecordingSession s;
    s.Sock = &link;
    EXPECT_EQ(ErrorOf(s, c.bytes), c.error) << Hex(c.bytes.substr(0, 8));
  }
}

TEST_F(SshPacketTest, ChangedBytesFailTheMac) {
  FakeSshLink link;
  RecordingSession sender, receiver;
  sender.Sock = &link;
  receiver.Sock = &link;
  Protection p = Protect(sender, receiver, "aes128-ctr", "hmac-sha1");
  sender.OutPacket().StartPacket(94);
  sender.OutPacket().AddString("payload");
  sender.OutPacket().Write();
  std::string wire = link.Sent;
  wire[20] ^= 1;
  EXPECT_EQ(ErrorOf(receiver, wire), "Bad HMAC received");
}

TEST_F(SshPacketTest, SessionReadsRunningShortAreFormatErrors) {
  FakeSshLink link;
  TSSH2Session s;
  s.Sock = &link;
  // A key-exchange offer cut inside its name lists.
  const std::string kexinit = std::string("\x14", 1) + std::string(16, 'c') + Str("x") + Be32(90);
  EXPECT_EQ(ErrorOf(s, Plain(kexinit)), "bad packet format");
}

TEST_F(SshPacketTest, OlderProtocolReaderChecksCrcSizeAndStrings) {
  {
    FakeSshLink link;
    RecordingSession1 s;
    s.Sock = &link;
    const std::string wire = Plain1(std::string("\x11", 1) + Str("out")) +
                             Plain1(std::string("\x20", 1) + Str("ignored")) +
                             Plain1(std::string("\x0e", 1));
    for (char ch : wire) Feed(s, std::string(1, ch));
    EXPECT_EQ(s.Seen, (std::vector<std::string>{"17:000000036f7574", "14:"}));
  }
  struct Case {
    std::string bytes, error;
  };
  std::string badCrc = Plain1(std::string("\x0e", 1));
  badCrc.back() ^= 1;
  const std::vector<Case> cases = {
      {badCrc, "Bad CRC"},
      {Be32(1000001), "Packet Size too big"},
      {Be32(3) + std::string(8, '\0'), "bad packet format"},
      {Plain1(std::string("\x11", 1) + Be32(9) + "abc"), "received strange AnsiString length"},
  };
  for (const auto& c : cases) {
    FakeSshLink link;
    RecordingSession1 s;
    s.Sock = &link;
    EXPECT_EQ(ErrorOf(s, c.bytes), c.error);
  }
}

// A server's key-exchange offer with the given lists.
std::string KexInit(const std::string& kex, const std::string& hostKey, const std::string& ciphers,
                    const std::string& macs, const std::string& comp = "none") {
  return std::string("\x14", 1) + std::string(16, 'c') + Str(kex) + Str(hostKey) + Str(ciphers) +
         Str(ciphers) + Str(macs) + Str(macs) + Str(comp) + Str(comp) + Str("") + Str("") +
         std::string(1, '\0') + Be32(0);
}

// The name lists of the client's key-exchange offer in the first packet sent.
std::vector<std::string> ClientLists(const std::string& sent) {
  TSSHBuffer b;
  b.Add(sent.data(), static_cast<int>(sent.size()));
  b.Consume(4 + 1 + 1 + 16);
  std::vector<std::string> out(10);
  for (auto& l : out) b.GetString(l);
  return out;
}

TEST_F(SshPacketTest, KeyExchangeOfferMatchesWholeNames) {
  const std::string kex = "diffie-hellman-group14-sha1", dss = "ssh-dss";
  struct Case {
    std::string init, error, cipher, mac;
  };
  const std::vector<Case> cases = {
      {KexInit(kex, dss, "aes128-ctr,3des-cbc", "hmac-sha1"), "", "aes128-ctr", "hmac-sha1"},
      {KexInit("diffie-hellman-group1-sha1", dss, "3des-cbc", "hmac-sha1-96,hmac-md5"), "",
       "3des-cbc", "hmac-md5"},
      {KexInit("curve25519-sha256,diffie-hellman-group14-sha256", dss, "aes128-ctr", "hmac-sha1"),
       "Key exchange not supported (curve25519-sha256,diffie-hellman-group14-sha256)", "", ""},
      {KexInit(kex, "ssh-rsa,ssh-dss-cert-v01@openssh.com", "aes128-ctr", "hmac-sha1"),
       "Can not agree hostkey", "", ""},
      {KexInit(kex, dss, "aes128-ctr", "hmac-sha1-96"), "Can not agree hmac", "", ""},
      {KexInit(kex, dss, "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com", "hmac-sha1"),
       "Encryption ciphers are not supported by client", "", ""},
      {KexInit(kex, dss, "aes128-ctr", "hmac-sha1", "zlib@openssh.com"),
       "Can not agree compression", "", ""},
  };
  for (const auto& c : cases) {
    FakeSshLink link;
    TSSH2Session s;
    s.Sock = &link;
    const std::string err = ErrorOf(s, Plain(c.init));
    EXPECT_EQ(err, c.error);
    if (!c.error.empty()) continue;
    const auto lists = ClientLists(link.Sent);
    EXPECT_EQ(lists[1], dss);
    EXPECT_EQ(lists[2], c.cipher);
    EXPECT_EQ(lists[3], c.cipher);
    EXPECT_EQ(lists[4], c.mac);
    EXPECT_EQ(lists[6], "none");
    EXPECT_EQ(s.KeyEx->state, TSSH2DHGSHA1KexState::KEYEX_DH_INIT_SENT);
  }
}

TEST_F(SshPacketTest, KeyExchangeRefusesBadValuesAndASecondOffer) {
  TSSHDH group;
  group.GenKey(320);
  TBigNum one = NewBigNum();
  SshCrypto().BN_set_word(one.get(), 1);
  EXPECT_THROW(group.FindK(one.get()), ESSHError);
  TBigNum p(SshCrypto().BN_dup(group.Prime()));
  EXPECT_THROW(group.FindK(p.get()), ESSHError);
  EXPECT_THROW(TSSHDH_group14().GenKey(1024), EDHError);  // group too small

  FakeSshLink link;
  TSSH2Session s;
  s.Sock = &link;
  s.KeyEx->state = TSSH2DHGSHA1KexState::KEYEX_COMPLETE;
  EXPECT_EQ(
      ErrorOf(s, Plain(KexInit("diffie-hellman-group14-sha1", "ssh-dss", "3des-cbc", "hmac-sha1"))),
      "server request keyexchange, i can not handle that by now");
  TSSH2Session early;
  early.Sock = &link;
  EXPECT_EQ(ErrorOf(early, Plain(std::string("\x1f", 1))), "Protocol Error");
}

TEST(SshNameListTest, WholeEntriesOnly) {
  EXPECT_TRUE(NameListHas("a,hmac-sha1,b", "hmac-sha1"));
  EXPECT_TRUE(NameListHas("hmac-sha1", "hmac-sha1"));
  EXPECT_FALSE(NameListHas("hmac-sha1-96", "hmac-sha1"));
  EXPECT_FALSE(NameListHas("xhmac-sha1", "hmac-sha1"));
  EXPECT_FALSE(NameListHas("", "none"));
}

}  // namespace
}  // namespace orvik
