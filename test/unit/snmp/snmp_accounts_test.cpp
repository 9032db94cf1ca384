#include "snmp/snmp_accounts.h"

#include <gtest/gtest.h>

#include "core/link_crypto.h"
#include "snmp/snmpsend.h"

using namespace orvik;

namespace {

struct TAcc {
  std::string name;
  std::int32_t id;
  std::uint8_t ver;
  std::uint8_t digests = 0;
  std::string authHash{}, privHash{};
  std::uint8_t authType = 0;
  std::string authPswd{}, privPswd{};
};

// Writes the body that follows the header (count, MaxID, stamp, records) onto s.
void WriteBody(TStreamEx& s, std::int32_t count, const std::vector<TAcc>& accs,
               const std::string& recordKey) {
  s.WriteValue<std::int32_t>(count);
  s.WriteValue<std::int32_t>(3);
  s.WriteValue<double>(46000.25);
  s.EncryptionKey = recordKey;
  for (const auto& a : accs) {
    s.WriteString(a.name, 65535);
    s.WriteValue<std::int32_t>(a.id);
    s.WriteValue<std::uint8_t>(a.ver);
    s.WriteValue<std::uint8_t>(a.authType);
    s.WriteValue<std::uint8_t>(0);
    s.WriteValue<std::uint8_t>(1);
    s.WriteString("public", 65535);
    s.WriteString(a.authPswd, 65535);
    s.WriteString(a.privPswd, 65535);
    s.WriteString("ctx", 65535);
    s.WriteValue<std::uint8_t>(a.digests);
    if (a.digests && a.ver > 1) {
      s.WriteString(a.authHash, 65535);
      s.WriteString(a.privHash, 65535);
    } else if (!a.digests) {
      for (int i = 0; i < 16; ++i) s.WriteValue<std::uint8_t>(static_cast<std::uint8_t>(i));
    }
  }
  s.EncryptionKey.clear();
}

// ownKey: the key text the reader's stream carries; it scrambles the signature only.
std::unique_ptr<TStreamEx> Stream(std::uint16_t version, std::int32_t count,
                                  const std::vector<TAcc>& accs, const std::string& ownKey = "") {
  auto s = std::make_unique<TStreamEx>(std::make_unique<TMemoryStream>());
  s->EncryptionKey = ownKey;
  s->WriteString("ZtVrSnmpAcc", 65535);
  s->EncryptionKey.clear();
  s->WriteWord(version);
  WriteBody(*s, count, accs, version < 257 ? SnmpAccountsBuiltInKey() : "");
  s->Seek(0, 0);
  s->EncryptionKey = ownKey;
  return s;
}

std::string LoadError(TSnmpAccList& list, TStreamEx& s, const std::string& key = "") {
  try {
    list.LoadFromStream(s, key);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(SnmpAccList, LoadsScrambledRecordsDropsDuplicatesAndKeepsStreamDigests) {
  auto s = Stream(5, 4,
                  {{"Office", 4, 1, 1},  // v2c with the digests flag: nothing follows the flag
                   {"OFFICE", 5, 0},     // same name in other case: dropped
                   {"v3", 9, 2, 1, "streamAuth", "streamPriv", 1, "authpass1", "privpass1"},
                   {"other", 4, 0}},  // same ID as the first: dropped
                  "own");
  TSnmpAccList list;
  EXPECT_EQ(LoadError(list, *s), "");
  EXPECT_EQ(s->EncryptionKey, "own");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetAccRec(0).Name, "Office");
  EXPECT_EQ(list.GetAccRec(0).Community, "public");
  EXPECT_EQ(list.MaxID, 9);
  EXPECT_EQ(list.TimeStamp(), 46000.25);
  EXPECT_EQ(list.GetIndexByName("oFFice"), 0);
  EXPECT_EQ(list.GetIndexByID(9), 1);

  TSnmpAccRec& v3 = list.GetAccRec(1);
  v3.ComputeAccountKeys();  // digests from the stream count as current
  EXPECT_EQ(v3.AuthHash, "streamAuth");
  v3.AuthPswd = "changed1";
  v3.ComputeAccountKeys();
  EXPECT_EQ(v3.AuthHash, SnmpPasswordDigest("changed1", TV3Auth::AuthMD5));
  EXPECT_EQ(v3.PrivHash, SnmpPasswordDigest("privpass1", TV3Auth::AuthMD5));
}

TEST(SnmpAccList, RefusesBadStreamsWithTheirTexts) {
  TSnmpAccList list;
  auto shortStream = Stream(5, 3, {{"a", 1, 0}, {"b", 2, 0}});
  EXPECT_EQ(LoadError(list, *shortStream),
            "Cannot read list of SNMP accounts. File may be corrupt");
  EXPECT_EQ(list.Count(), 2);
  auto newer = Stream(0x0102, 0, {});
  EXPECT_EQ(LoadError(list, *newer),
            "Unsupported file version: 0102\r\nPlease download the latest version of Vireon");
  EXPECT_EQ(list.Count(), 0);
  auto older = Stream(4, 0, {});
  EXPECT_EQ(LoadError(list, *older), "Unsupported file version. Too old format");
  TStreamEx bad(std::make_unique<TMemoryStream>());
  bad.WriteString("ZtVrSnmpAcX", 65535);
  bad.Seek(0, 0);
  EXPECT_EQ(LoadError(list, bad), "File is corrupt, or is not a SNMPAccounts file");
  TStreamEx truncated(std::make_unique<TMemoryStream>());
  truncated.WriteValue<std::int32_t>(1000000);  // length far beyond the 65,535-byte limit
  truncated.Seek(0, 0);
  EXPECT_NE(LoadError(list, truncated), "");
}

TEST(SnmpAccList, Version257WithAKeyReadsTheEncipheredBody) {
  TStreamEx plain(std::make_unique<TMemoryStream>());
  plain.WriteString("ZtVrSnmpAcc", 65535);
  WriteBody(plain, 1, {{"lab", 3, 1}}, "");
  std::string body;
  plain.AddToString(body);
  TStreamEx s(std::make_unique<TMemoryStream>());
  s.WriteString("ZtVrSnmpAcc", 65535);
  s.WriteWord(257);
  s.WriteString(TwofishCfbEncrypt(body, "k3y", 0), 25165824);
  s.Seek(0, 0);
  TSnmpAccList list;
  EXPECT_EQ(LoadError(list, s, "k3y"), "");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetAccRec(0).Name, "lab");
}

TEST(SnmpAccList, AddGivesNewIdsOrKeepsThem) {
  TSnmpAccList list;
  list.MaxID = 7;
  TSnmpAccRec r;
  r.Name = "x";
  EXPECT_EQ(list.Add(r, false), 0);
  EXPECT_EQ(list.GetAccRec(0).ID, 8);
  EXPECT_EQ(list.MaxID, 8);
  r.Name = "y";
  r.ID = 20;
  EXPECT_EQ(list.Add(r, true), 1);
  EXPECT_EQ(list.MaxID, 20);
  r.Name = "X";
  EXPECT_EQ(list.Add(r, false), -1);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 1);
}
