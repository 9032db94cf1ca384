#include "snmp/snmpsend.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <map>
#include <memory>
#include <string>

#include "scripted_agent.h"
#include "snmp/asn1util.h"
#include "support/test_util.h"
#include "support/udp_script.h"

namespace orvik {
namespace {

using test::ScriptedAgent;

using test::Unhex;

std::string Hex(const std::string& bytes) { return test::HexPairs(bytes, ' '); }

const std::string kEngine = Unhex("000000000000000000000002");
const char* const kSysUpTime = "1.3.6.1.2.1.1.3.0";

// ---------------------------------------------------------------------------------------------
// Independent key derivation and ciphers on OpenSSL, to check ours against.

std::string EvpDigest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string EvpLocalKey(const EVP_MD* md, const std::string& password, const std::string& engine) {
  std::string stretched;
  while (stretched.size() < 1048576) stretched += password;
  stretched.resize(1048576);
  const std::string ku = EvpDigest(md, stretched);
  return EvpDigest(md, ku + engine + ku);
}

std::string EvpDecrypt(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv,
                       const std::string& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 32, '\0');
  int n1 = 0;
  int n2 = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return "<openssl failed>";
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::string XorSalt(std::string iv, const std::string& salt) {
  for (size_t i = 0; i < 8; ++i) iv[i] = static_cast<char>(iv[i] ^ salt[i]);
  return iv;
}

// The content of the OCTET STRING element that EncryptScopedPDU returns.
std::string OctetContent(const std::string& element) {
  int32_t pos = 1;
  int32_t type = 0;
  std::string content = DecodeBerItem(pos, element, type);
  EXPECT_EQ(type, ASN1_OCTSTR);
  return content;
}

// ---------------------------------------------------------------------------------------------

TEST(SnmpMessage, EncodesAV2cGetRequest) {
  TSNMPRec rec;
  rec.FVersion = 1;
  rec.FCommunity = "public";
  rec.FID = 1;
  rec.FPDUType = PDUGetRequest;
  rec.MIBAdd(kSysUpTime, "", ASN1_NULL);
  EXPECT_EQ(Hex(rec.EncodeBuf()),
            "30 26 02 01 01 04 06 70 75 62 6C 69 63 A0 19 02 01 01 02 01 00 02 01 00 30 0E 30 0C "
            "06 08 2B 06 01 02 01 01 03 00 05 00");
  EXPECT_EQ(rec.FID, 2);
}

TEST(SnmpMessage, GetBulkCarriesRepeatersInTheErrorFields) {
  TSNMPRec rec;
  rec.FVersion = 1;
  rec.FID = 7;
  rec.FPDUType = PDUGetBulkRequest;
  rec.FErrorStatus = 0;
  rec.FErrorIndex = 10;
  rec.MIBAdd("1.3.6.1.2.1.2.2.1.2", "", ASN1_NULL);
  TSNMPRec back;
  ASSERT_TRUE(back.DecodeBuf(rec.EncodeBuf()));
  EXPECT_EQ(back.FPDUType, PDUGetBulkRequest);
  EXPECT_EQ(back.FID, 7);
  EXPECT_EQ(back.FErrorStatus, 0);
  EXPECT_EQ(back.FErrorIndex, 10);
}

TEST(SnmpMessage, ValuesEncodeByTheirType) {
  TSNMPRec rec;
  rec.FVersion = 1;
  rec.FPDUType = PDUSetRequest;
  struct {
    const char* value;
    int32_t type;
    const char* back;
  } cases[] = {
      {"-5", ASN1_INT, "-5"},
      {"2147483648", ASN1_INT, "0"},  // not a 32-bit number
      {"abc", ASN1_INT, "0"},
      {"3000000000", ASN1_GAUGE, "3000000000"},
      {"4294967295", ASN1_COUNTER, "4294967295"},
      {"18446744073709551615", ASN1_COUNTER64, "-1"},  // read back signed
      {"10.1.300", ASN1_IPADDR, "10.1.44.0"},
      {"1.3.6.1.4.1.311", ASN1_OBJID, "1.3.6.1.4.1.311"},
      {"text", ASN1_OCTSTR, "text"},
  };
  for (const auto& c : cases) rec.MIBAdd("1.3.6.1.4.1.1.1", c.value, c.type);
  TSNMPRec back;
  ASSERT_TRUE(back.DecodeBuf(rec.EncodeBuf()));
  ASSERT_EQ(back.MIBCount(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < back.MIBCount(); ++i) {
    EXPECT_EQ(back.MIBByIndex(i)->FValue, cases[i].back) << cases[i].value;
    EXPECT_EQ(back.MIBByIndex(i)->FValueType, cases[i].type) << cases[i].value;
  }
}

TEST(SnmpMessage, Version1TrapCarriesItsOwnFields) {
  TSNMPRec trap;
  trap.FVersion = 0;
  trap.FCommunity = "traps";
  trap.FPDUType = PDUTrap;
  trap.FOldTrapEnterprise = "1.3.6.1.4.1.8072.4";
  trap.FOldTrapHost = "10.1.2.3";
  trap.FOldTrapGen = 6;
  trap.FOldTrapSpec = 17;
  trap.FOldTrapTimeTicks = 4711;
  trap.MIBAdd("1.3.6.1.2.1.1.5.0", "box", ASN1_OCTSTR);
  const std::string wire = trap.EncodeBuf();
  // enterprise, agent address, generic, specific, time-stamp: no request ID in this PDU
  EXPECT_NE(wire.find(Unhex("A4 2D 06 08 2B 06 01 04 01 BF 08 04 40 04 0A 01 02 03 02 01 06 02 01 "
                            "11 43 02 12 67")),
            std::string::npos)
      << Hex(wire);
  TSNMPRec back;
  ASSERT_TRUE(back.DecodeBuf(wire));
  EXPECT_EQ(back.FCommunity, "traps");
  EXPECT_EQ(back.FOldTrapEnterprise, "1.3.6.1.4.1.8072.4");
  EXPECT_EQ(back.FOldTrapHost, "10.1.2.3");
  EXPECT_EQ(back.FOldTrapGen, 6);
  EXPECT_EQ(back.FOldTrapSpec, 17);
  EXPECT_EQ(back.FOldTrapTimeTicks, 4711);
  ASSERT_EQ(back.MIBCount(), 1);
  EXPECT_EQ(back.MIBByIndex(0)->FValue, "box");
}

TEST(SnmpMessage, BindingListHelpers) {
  TSNMPRec rec;
  rec.MIBAdd("1.1", "a", ASN1_OCTSTR);
  rec.MIBAdd("1.2", "b", ASN1_OCTSTR);
  rec.MIBAdd("1.2", "c", ASN1_OCTSTR);
  EXPECT_EQ(rec.IndexByOID("1.2"), 1);
  EXPECT_EQ(rec.IndexByOID("1.2.0"), -1);
  EXPECT_EQ(rec.MIBByIndex(3), nullptr);
  EXPECT_EQ(rec.MIBByIndex(-1), nullptr);
  rec.MIBDelete(5);
  rec.MIBDelete(0);
  ASSERT_EQ(rec.MIBCount(), 2);
  EXPECT_EQ(rec.MIBByIndex(0)->FValue, "b");
}

TEST(SnmpMessage, ClearKeepsSecuritySettingsAndSaltsAdvance) {
  TSNMPRec rec;
  rec.FAuthMode = TV3Auth::AuthSHA1;
  rec.FPrivMode = TV3Priv::PrivAES;
  rec.FPassword = "authpass";
  rec.FPrivPassword = "privpass";
  rec.FAuthHash = "cachedA";
  rec.FPrivHash = "cachedP";
  rec.FUserName = "user";
  rec.FID = 42;
  rec.Clear();
  EXPECT_EQ(rec.FAuthMode, TV3Auth::AuthSHA1);
  EXPECT_EQ(rec.FPrivMode, TV3Priv::PrivAES);
  EXPECT_EQ(rec.FPassword, "authpass");
  EXPECT_EQ(rec.FPrivPassword, "privpass");
  EXPECT_EQ(rec.FAuthHash, "cachedA");
  EXPECT_EQ(rec.FPrivHash, "cachedP");
  EXPECT_EQ(rec.FID, 42);
  EXPECT_EQ(rec.FMaxSize, 1472);
  EXPECT_EQ(rec.FUserName, "");
  EXPECT_EQ(rec.FCommunity, "public");

  rec.FFlags = TV3Flags::AuthPriv;
  rec.FAuthEngineID = kEngine;
  rec.FAuthHash.clear();
  rec.FPrivHash.clear();
  rec.EncryptScopedPDU("scoped pdu");
  const std::string salt1 = rec.FPrivSalt;
  rec.EncryptScopedPDU("scoped pdu");
  const std::string salt2 = rec.FPrivSalt;
  auto counter = [](const std::string& salt) {
    uint32_t v = 0;
    for (int i = 4; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(salt[i]);
    return v;
  };
  ASSERT_EQ(salt1.size(), 8u);
  EXPECT_EQ(counter(salt2), counter(salt1) + 1);
}

TEST(SnmpKeys, LocalisationReproducesTheRfc3414Vectors) {
  struct {
    TV3Auth mode;
    const char* ku;
    const char* kul;
  } cases[] = {
      {TV3Auth::AuthMD5, "9F AF 32 83 88 4E 92 83 4E BC 98 47 D8 ED D9 63",
       "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B"},
      {TV3Auth::AuthSHA1, "9F B5 CC 03 81 49 7B 37 93 52 89 39 FF 78 8D 5D 79 14 52 11",
       "66 95 FE BC 92 88 E3 62 82 23 5F C7 15 1F 12 84 97 B3 8F 3F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(SnmpPasswordDigest("maplesyrup", c.mode)), c.ku);
    TSNMPRec rec;
    rec.FAuthMode = c.mode;
    rec.FAuthEngineID = kEngine;
    EXPECT_EQ(Hex(rec.LocalizedKey("maplesyrup")), c.kul);
  }
  TSNMPRec rec;
  EXPECT_THROW(rec.LocalizedKey(""), ESnmpError);
}

TEST(SnmpKeys, CachedDigestServesOnlyItsOwnPassword) {
  TSNMPRec rec;
  rec.FAuthEngineID = kEngine;
  rec.FPassword = "maplesyrup";
  rec.FPrivPassword = "other";
  // A deliberately wrong cache shows whether it was used.
  rec.FAuthHash = std::string(16, '\x11');
  rec.FPrivHash = std::string(16, '\x22');
  const std::string viaAuthCache = rec.LocalizedKey("maplesyrup");
  EXPECT_NE(Hex(viaAuthCache), "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B");
  EXPECT_EQ(viaAuthCache, EvpDigest(EVP_md5(), rec.FAuthHash + kEngine + rec.FAuthHash));
  EXPECT_EQ(rec.LocalizedKey("other"),
            EvpDigest(EVP_md5(), rec.FPrivHash + kEngine + rec.FPrivHash));
  // Any other password is hashed.
  EXPECT_EQ(rec.LocalizedKey("third-pass"), EvpLocalKey(EVP_md5(), "third-pass", kEngine));
}

TEST(SnmpPrivacy, CiphersAgreeWithAnIndependentImplementation) {
  // Single DES lives in OpenSSL's legacy provider.
  std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> legacy(
      OSSL_PROVIDER_load(nullptr, "legacy"), &OSSL_PROVIDER_unload);
  std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> base(
      OSSL_PROVIDER_load(nullptr, "default"), &OSSL_PROVIDER_unload);
  ASSERT_TRUE(legacy && base);
  const std::string plain = "0123456789abcdefghijk";  // 21 bytes: not a block multiple
  for (TV3Auth auth : {TV3Auth::AuthMD5, TV3Auth::AuthSHA1}) {
    const EVP_MD* md = auth == TV3Auth::AuthMD5 ? EVP_md5() : EVP_sha1();
    const std::string k1 = EvpLocalKey(md, "privpass123", kEngine);
    TSNMPRec rec;
    rec.FFlags = TV3Flags::AuthPriv;
    rec.FAuthMode = auth;
    rec.FAuthEngineID = kEngine;
    rec.FAuthEngineBoots = 7;
    rec.FAuthEngineTime = 123456;
    rec.FPrivPassword = "privpass123";

    rec.FPrivMode = TV3Priv::PrivDES;
    std::string ct = OctetContent(rec.EncryptScopedPDU(plain));
    std::string padded = plain + std::string(3, '\0');
    EXPECT_EQ(
        EvpDecrypt(EVP_des_cbc(), k1.substr(0, 8), XorSalt(k1.substr(8, 8), rec.FPrivSalt), ct),
        padded);
    EXPECT_EQ(rec.FPrivSalt.substr(0, 4), Unhex("00000007"));

    rec.FPrivMode = TV3Priv::Priv3DES;
    ct = OctetContent(rec.EncryptScopedPDU(plain));
    const std::string k = k1 + EvpLocalKey(md, k1, kEngine);
    EXPECT_EQ(EvpDecrypt(EVP_des_ede3_cbc(), k.substr(0, 24),
                         XorSalt(k.substr(24, 8), rec.FPrivSalt), ct),
              padded);

    rec.FPrivMode = TV3Priv::PrivAES;
    ct = OctetContent(rec.EncryptScopedPDU(plain));
    EXPECT_EQ(rec.FPrivSalt.substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(EvpDecrypt(EVP_aes_128_cfb128(), k1.substr(0, 16),
                         Unhex("00000007 0001E240") + rec.FPrivSalt, ct),
              plain);
  }
}

// ---------------------------------------------------------------------------------------------
// Version-3 messages

struct V3User {
  TV3Flags level;
  TV3Auth auth;
  TV3Priv priv;
};

void SetUser(TSNMPRec& rec, const V3User& u) {
  rec.FUserName = "orvik";
  rec.FFlags = u.level;
  rec.FAuthMode = u.auth;
  rec.FPrivMode = u.priv;
  rec.FPassword = "authpass123";
  rec.FPrivPassword = "privpass123";
}

TEST(SnmpV3, EveryLevelAndCipherRoundTrips) {
  const V3User users[] = {
      {TV3Flags::NoAuthNoPriv, TV3Auth::AuthMD5, TV3Priv::PrivDES},
      {TV3Flags::AuthNoPriv, TV3Auth::AuthMD5, TV3Priv::PrivDES},
      {TV3Flags::AuthNoPriv, TV3Auth::AuthSHA1, TV3Priv::PrivDES},
      {TV3Flags::AuthPriv, TV3Auth::AuthMD5, TV3Priv::PrivDES},
      {TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::Priv3DES},
      {TV3Flags::AuthPriv, TV3Auth::AuthMD5, TV3Priv::PrivAES},
      {TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::PrivAES},
  };
  for (const V3User& u : users) {
    TSNMPRec q;
    SetUser(q, u);
    q.FVersion = 3;
    q.FID = 1000;
    q.FFlagReportable = true;
    q.FPDUType = PDUGetRequest;
    q.FAuthEngineID = kEngine;
    q.FAuthEngineBoots = 3;
    q.FAuthEngineTime = 500;
    q.FContextName = "ctx";
    q.MIBAdd(kSysUpTime, "", ASN1_NULL);
    q.MIBAdd("1.3.6.1.2.1.1.5.0", "host name", ASN1_OCTSTR);
    const std::string wire = q.EncodeBuf();

    TSNMPRec r;
    SetUser(r, u);
    r.FUserName.clear();
    ASSERT_TRUE(r.DecodeBuf(wire)) << static_cast<int>(u.level);
    EXPECT_EQ(r.FVersion, 3);
    EXPECT_EQ(r.FMsgID, 1000);
    EXPECT_EQ(r.FID, 1000);
    EXPECT_EQ(r.FFlags, u.level);
    EXPECT_TRUE(r.FFlagReportable);
    EXPECT_EQ(r.FAuthVerified, u.level != TV3Flags::NoAuthNoPriv);
    EXPECT_EQ(r.FUserName, "orvik");
    EXPECT_EQ(r.FAuthEngineID, kEngine);
    EXPECT_EQ(r.FContextEngineID, kEngine);
    EXPECT_EQ(r.FContextName, "ctx");
    EXPECT_EQ(r.FAuthEngineBoots, 3);
    EXPECT_EQ(r.FAuthEngineTime, 500);
    ASSERT_EQ(r.MIBCount(), 2);
    EXPECT_EQ(r.MIBByIndex(1)->FValue, "host name");
  }
}

TEST(SnmpV3, MessageWithABadDigestIsRefused) {
  TSNMPRec q;
  SetUser(q, {TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::PrivAES});
  q.FVersion = 3;
  q.FPDUType = PDUGetResponse;
  q.FAuthEngineID = kEngine;
  q.MIBAdd(kSysUpTime, "1", ASN1_TIMETICKS);
  std::string wire = q.EncodeBuf();
  wire[wire.size() - 3] ^= 0x01;  // inside the encrypted part
  TSNMPRec r;
  SetUser(r, {TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::PrivAES});
  EXPECT_FALSE(r.DecodeBuf(wire));
  EXPECT_TRUE(r.FAuthRefused);
  // The same message under the wrong password is refused as well.
  wire[wire.size() - 3] ^= 0x01;
  r.FPassword = "not-the-password";
  EXPECT_FALSE(r.DecodeBuf(wire));
  EXPECT_TRUE(r.FAuthRefused);
  r.FPassword = "authpass123";
  EXPECT_TRUE(r.DecodeBuf(wire));
}

TEST(SnmpV3, EncryptedPartThatIsNotAnOctetStringIsRejected) {
  // msgGlobalData with flags 3 (authPriv), USM parameters, then an INTEGER where the
  // encrypted scoped PDU belongs. The reader holds no password, so no digest is checked.
  const std::string usm =
      BerObject(BerObject(kEngine, ASN1_OCTSTR) + BerObject(EncodeBerInteger(1), ASN1_INT) +
                    BerObject(EncodeBerInteger(1), ASN1_INT) + BerObject("u", ASN1_OCTSTR) +
                    BerObject(std::string(12, '\0'), ASN1_OCTSTR) +
                    BerObject(std::string(8, '\0'), ASN1_OCTSTR),
                ASN1_SEQ);
  const std::string wire =
      BerObject(BerObject(EncodeBerInteger(3), ASN1_INT) +
                    BerObject(BerObject(EncodeBerInteger(5), ASN1_INT) +
                                  BerObject(EncodeBerInteger(1472), ASN1_INT) +
                                  BerObject(std::string(1, '\x03'), ASN1_OCTSTR) +
                                  BerObject(EncodeBerInteger(3), ASN1_INT),
                              ASN1_SEQ) +
                    BerObject(usm, ASN1_OCTSTR) + BerObject(EncodeBerInteger(9), ASN1_INT),
                ASN1_SEQ);
  TSNMPRec r;
  EXPECT_FALSE(r.DecodeBuf(wire));
  EXPECT_FALSE(r.FAuthRefused);
}

// ---------------------------------------------------------------------------------------------
// Decoding of version 1 and 2c messages

std::string V2Response(int32_t id, const std::string& bindings, int32_t errorStatus = 0) {
  return BerObject(
      BerObject(EncodeBerInteger(1), ASN1_INT) + BerObject("public", ASN1_OCTSTR) +
          BerObject(BerObject(EncodeBerInteger(id), ASN1_INT) +
                        BerObject(EncodeBerInteger(errorStatus), ASN1_INT) +
                        BerObject(EncodeBerInteger(0), ASN1_INT) + BerObject(bindings, ASN1_SEQ),
                    PDUGetResponse),
      ASN1_SEQ);
}

std::string Binding(const std::string& oid, const std::string& content, int32_t type) {
  return BerObject(BerObject(OidToBer(oid), ASN1_OBJID) + BerObject(content, type), ASN1_SEQ);
}

TEST(SnmpDecode, UnreadableBindingsAfterGoodOnesAreDropped) {
  const std::string junk = Unhex("30 84 7F FF FF FF");
  const std::string two = Binding("1.3.6.1.2.1.1.1.0", "one", ASN1_OCTSTR) +
                          Binding("1.3.6.1.2.1.1.5.0", "two", ASN1_OCTSTR);
  TSNMPRec r;
  ASSERT_TRUE(r.DecodeBuf(V2Response(5, two + junk)));
  ASSERT_EQ(r.MIBCount(), 2);
  EXPECT_EQ(r.MIBByIndex(1)->FValue, "two");
  EXPECT_THROW(r.DecodeBuf(V2Response(5, junk)), EBerError);
}

TEST(SnmpDecode, NonMessagesAreRejected) {
  TSNMPRec r;
  EXPECT_FALSE(r.DecodeBuf(""));
  EXPECT_FALSE(r.DecodeBuf("\x30"));
  EXPECT_FALSE(r.DecodeBuf(Unhex("02 01 05")));        // not constructed
  EXPECT_FALSE(r.DecodeBuf(Unhex("30 10 02 01 01")));  // shorter than its length
  EXPECT_THROW(r.DecodeBuf(Unhex("30 84 7F FF FF FF")), EBerError);
}

// ---------------------------------------------------------------------------------------------
// Exchanges with a scripted agent

TSNMPRec DecodeRequest(const std::string& request) {
  TSNMPRec q;
  q.DecodeBuf(request);
  return q;
}

std::string V2Answer(const TSNMPRec& request, const std::string& value, int32_t idDelta = 0) {
  return V2Response(request.FID + idDelta, Binding(kSysUpTime, value, ASN1_OCTSTR));
}

std::string FirstValue(const TSNMPSend& snmp) {
  return snmp.FReply.MIBCount() ? snmp.FReply.MIBByIndex(0)->FValue : "<none>";
}

void PrepareGet(TSNMPSend& snmp, uint16_t port, int timeoutMs, int retries) {
  snmp.FTargetHost = "127.0.0.1";
  snmp.FTargetPort = port;
  snmp.FTimeout = timeoutMs;
  snmp.FRetries = retries;
  snmp.FQuery.FVersion = 1;
  snmp.FQuery.FPDUType = PDUGetRequest;
  snmp.FQuery.MIBAdd(kSysUpTime, "", ASN1_NULL);
}

TEST(SnmpExchange, OnlyTheAgentsAnswerToThisRequestCounts) {
  ScriptedAgent agent([](const std::string& req, ScriptedAgent& a) {
    const TSNMPRec q = DecodeRequest(req);
    a.ReplyFromOther(V2Answer(q, "stray sender"));
    a.Reply(V2Answer(q, "other request", 1));
    a.Reply(V2Answer(q, "the answer"));
  });
  TSNMPSend snmp;
  PrepareGet(snmp, agent.Port(), 5000, 1);
  ASSERT_TRUE(snmp.SendRequest());
  EXPECT_EQ(FirstValue(snmp), "the answer");
}

// An agent that answers every request only with a burst of answers to other IDs: they are all
// dropped and the exchange ends at its time-out after its rounds.
TEST(SnmpExchange, AnswersToOtherIdsOnlyEndInATimeout) {
  ScriptedAgent agent([](const std::string& req, ScriptedAgent& a) {
    const TSNMPRec q = DecodeRequest(req);
    for (int32_t delta : {-1, 1, 2, -100, 1000}) {
      for (int i = 0; i < 20; ++i) a.Reply(V2Answer(q, "not this one", delta));
    }
  });
  TSNMPSend snmp;
  PrepareGet(snmp, agent.Port(), 1000, 2);
  EXPECT_FALSE(snmp.SendRequest());
  EXPECT_EQ(snmp.FErrMsg, u"Timeout");
  EXPECT_EQ(agent.Received(), 2);
  EXPECT_EQ(FirstValue(snmp), "<none>");
}

TEST(SnmpExchange, DatagramThatIsNoMessageIsAnInvalidResponse) {
  ScriptedAgent agent([](const std::string&, ScriptedAgent& a) { a.Reply("\x30\x03\x02\x01"); });
  TSNMPSend snmp;
  PrepareGet(snmp, agent.Port(), 5000, 1);
  EXPECT_FALSE(snmp.SendRequest());
  EXPECT_EQ(snmp.FErrMsg, u"Invalid response from SNMP agent");
}

TEST(SnmpExchange, SilenceTimesOutAfterEveryRound) {
  ScriptedAgent agent([](const std::string&, ScriptedAgent&) {});
  TSNMPSend snmp;
  PrepareGet(snmp, agent.Port(), 400, 2);
  EXPECT_FALSE(snmp.SendRequest());
  EXPECT_EQ(snmp.FErrMsg, u"Timeout");
  EXPECT_EQ(agent.Received(), 2);
  // The same datagram is sent in every round.
  EXPECT_EQ(agent.Requests()[0], agent.Requests()[1]);
}

TEST(SnmpExchange, NoRetriesSendsNothing) {
  ScriptedAgent agent(
      [](const std::string& req, ScriptedAgent& a) { a.Reply(V2Answer(DecodeRequest(req), "x")); });
  TSNMPSend snmp;
  PrepareGet(snmp, agent.Port(), 1000, 0);
  EXPECT_FALSE(snmp.SendRequest());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent.Received(), 0);
}

TEST(SnmpExchange, MalformedReplyRaisesASendError) {
  ScriptedAgent agent([](const std::string&, ScriptedAgent& a) {
    a.Reply(Unhex("30 10 02 01 01 04 84 7F FF FF FF 00 00 00 00 00 00 00"));
  });
  TSNMPSend snmp;
  PrepareGet(snmp, agent.Port(), 5000, 1);
  try {
    snmp.SendRequest();
    FAIL() << "no exception";
  } catch (const ESnmpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("SNMP send errorInvalid packet received. ASN len2: ", 0),
              0u)
        << e.what();
  }
}

// A version-3 agent with one user: answers discovery with a report and requests with the
// value "v3 answer", at the request's security level. With forge set it signs its responses
// with another password first. Its discovery report carries discoveryTime as the engine time.
std::function<void(const std::string&, ScriptedAgent&)> V3Agent(V3User user, bool forge,
                                                                bool downgrade = false,
                                                                int32_t discoveryTime = 1000) {
  return [user, forge, downgrade, discoveryTime](const std::string& req, ScriptedAgent& a) {
    TSNMPRec q;
    SetUser(q, user);
    if (!q.DecodeBuf(req)) return;
    TSNMPRec r;
    SetUser(r, user);
    r.FVersion = 3;
    r.FID = q.FMsgID;
    r.FAuthEngineID = kEngine;
    r.FAuthEngineBoots = 2;
    r.FAuthEngineTime = 1000;
    if (q.FAuthEngineID.empty()) {
      r.FAuthEngineTime = discoveryTime;
      r.FFlags = TV3Flags::NoAuthNoPriv;
      r.FUserName.clear();
      r.FPDUType = PDUReport;
      r.MIBAdd("1.3.6.1.6.3.15.1.1.4.0", "1", ASN1_COUNTER);
      a.Reply(r.EncodeBuf());
      return;
    }
    r.FPDUType = PDUGetResponse;
    r.MIBAdd(kSysUpTime, "v3 answer", ASN1_OCTSTR);
    if (forge) {
      TSNMPRec f = r;
      f.FPassword = "forged-pass";
      f.FID = q.FMsgID;
      a.Reply(f.EncodeBuf());
    }
    if (downgrade) {
      TSNMPRec d = r;
      d.FFlags = TV3Flags::NoAuthNoPriv;
      a.Reply(d.EncodeBuf());
    }
    a.Reply(r.EncodeBuf());
  };
}

TEST(SnmpExchange, Version3DiscoversTheEngineAndAnswersAtEveryLevel) {
  const V3User users[] = {
      {TV3Flags::AuthNoPriv, TV3Auth::AuthMD5, TV3Priv::PrivDES},
      {TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::Priv3DES},
      {TV3Flags::AuthPriv, TV3Auth::AuthMD5, TV3Priv::PrivAES},
  };
  for (const V3User& u : users) {
    ScriptedAgent agent(V3Agent(u, /*forge=*/true, /*downgrade=*/true));
    TSNMPSend snmp;
    PrepareGet(snmp, agent.Port(), 5000, 1);
    SetUser(snmp.FQuery, u);
    snmp.FQuery.FVersion = 3;
    ASSERT_TRUE(snmp.SendRequest());
    EXPECT_EQ(FirstValue(snmp), "v3 answer");
    EXPECT_TRUE(snmp.FReply.FAuthVerified);
    EXPECT_EQ(snmp.FQuery.FAuthEngineID, kEngine);
    EXPECT_EQ(agent.Received(), 2);  // discovery and the request
  }
}

// Requests of one object (the pages of a walk) derive each key from its password once in all,
// whatever they send and decode: discovery, the second synchronisation when the engine reports
// time 0, the requests and their encrypted answers. Keys the settings give are not derived.
TEST(SnmpExchange, EachKeyIsDerivedOncePerRequestObject) {
  struct Case {
    V3User user;
    int32_t discoveryTime;
    uint64_t keys;  // authentication, privacy, the second half of an extended key
  };
  const Case cases[] = {
      {{TV3Flags::AuthNoPriv, TV3Auth::AuthMD5, TV3Priv::PrivDES}, 1000, 1},
      {{TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::PrivDES}, 0, 2},
      {{TV3Flags::AuthPriv, TV3Auth::AuthMD5, TV3Priv::PrivAES}, 1000, 2},
      {{TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::Priv3DES}, 0, 3},
  };
  for (const Case& c : cases) {
    for (const bool given : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.user.priv)) + " time " +
                   std::to_string(c.discoveryTime) + (given ? " digests given" : ""));
      ScriptedAgent agent(V3Agent(c.user, false, false, c.discoveryTime));
      TSNMPSend snmp;
      PrepareGet(snmp, agent.Port(), 5000, 1);
      SetUser(snmp.FQuery, c.user);
      snmp.FQuery.FVersion = 3;
      uint64_t expected = c.keys;
      if (given) {
        snmp.FQuery.FAuthHash = SnmpPasswordDigest(snmp.FQuery.FPassword, c.user.auth);
        snmp.FQuery.FPrivHash = SnmpPasswordDigest(snmp.FQuery.FPrivPassword, c.user.auth);
        expected = c.user.priv == TV3Priv::Priv3DES ? 1 : 0;
      }
      const uint64_t before = SnmpPasswordDigestsOfThread();
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(snmp.SendRequest()) << i;
        EXPECT_EQ(FirstValue(snmp), "v3 answer") << i;
        EXPECT_TRUE(snmp.FReply.FAuthVerified) << i;
      }
      EXPECT_EQ(SnmpPasswordDigestsOfThread() - before, expected);
      EXPECT_EQ(agent.Received(), c.discoveryTime == 0 ? 9 : 6);
    }
  }
}

TEST(SnmpExchange, ForgedVersion3AnswersAreNotResults) {
  const V3User user{TV3Flags::AuthNoPriv, TV3Auth::AuthSHA1, TV3Priv::PrivDES};
  // Every response carries a bad digest (signed with another password) only.
  ScriptedAgent agent([user](const std::string& req, ScriptedAgent& a) {
    TSNMPRec q;
    SetUser(q, user);
    if (!q.DecodeBuf(req)) return;
    TSNMPRec r;
    SetUser(r, user);
    r.FVersion = 3;
    r.FID = q.FMsgID;
    r.FAuthEngineID = kEngine;
    r.FAuthEngineBoots = 2;
    r.FAuthEngineTime = 1000;
    if (q.FAuthEngineID.empty()) {
      r.FFlags = TV3Flags::NoAuthNoPriv;
      r.FPDUType = PDUReport;
      a.Reply(r.EncodeBuf());
      return;
    }
    r.FPassword = "forged-pass";
    r.FPDUType = PDUGetResponse;
    r.MIBAdd(kSysUpTime, "forged", ASN1_OCTSTR);
    a.Reply(r.EncodeBuf());
  });
  TSNMPSend snmp;
  PrepareGet(snmp, agent.Port(), 1000, 1);
  SetUser(snmp.FQuery, user);
  snmp.FQuery.FVersion = 3;
  EXPECT_FALSE(snmp.SendRequest());
  EXPECT_EQ(snmp.FErrMsg, u"Timeout");
  EXPECT_EQ(FirstValue(snmp), "<none>");  // the forged values never reach the reply
}

// Through a link that duplicates every answer, or delivers the first one after the retry, the
// requests of one object (discovery included) carry IDs of their own and each takes the answer
// to its own ID: the copy of an earlier answer left in the socket is dropped.
TEST(SnmpExchange, DuplicatedAndLateAnswersBelongToTheirOwnRequest) {
  const V3User user{TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::PrivAES};
  for (const int32_t version : {1, 3}) {
    for (const auto fault :
         {test::RelayFault::DuplicateEvery, test::RelayFault::HoldFirstUntilNext}) {
      SCOPED_TRACE("version " + std::to_string(version) +
                   (fault == test::RelayFault::DuplicateEvery ? ", duplicated" : ", late"));
      // The version-2c agent answers with the request's ID as the value.
      ScriptedAgent agent(version == 3 ? V3Agent(user, false)
                                       : [](const std::string& req, ScriptedAgent& a) {
                                           const TSNMPRec q = DecodeRequest(req);
                                           a.Reply(V2Answer(q, std::to_string(q.FID)));
                                         });
      test::UdpRelay relay(agent.Port(), fault);
      TSNMPSend snmp;
      PrepareGet(snmp, relay.Port(), 1000, 2);
      if (version == 3) {
        SetUser(snmp.FQuery, user);
        snmp.FQuery.FVersion = 3;
      }
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(snmp.SendRequest()) << i;
        // The query's ID was the last one used.
        const int32_t sentId = snmp.FQuery.FID - 1;
        EXPECT_EQ(snmp.FReply.FPDUType, PDUGetResponse) << i;
        if (version == 3) {
          EXPECT_EQ(snmp.FReply.FMsgID, sentId) << i;
          EXPECT_EQ(FirstValue(snmp), "v3 answer") << i;
        } else {
          EXPECT_EQ(FirstValue(snmp), std::to_string(sentId)) << i;
        }
      }
      // A retry sends the same datagram again; different datagrams have different IDs.
      std::map<int32_t, std::string> byId;
      for (const std::string& request : agent.Requests()) {
        TSNMPRec q;
        SetUser(q, user);
        ASSERT_TRUE(q.DecodeBuf(request));
        const auto [it, added] = byId.emplace(version == 3 ? q.FMsgID : q.FID, request);
        EXPECT_TRUE(added || it->second == request) << "ID " << it->first << " used twice";
      }
      EXPECT_EQ(byId.size(), version == 3 ? 6u : 3u);
    }
  }
}

}  // namespace
}  // namespace orvik
