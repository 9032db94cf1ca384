#include "snmp/snmp_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_agent.h"
#include "snmp/asn1util.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::ScriptedAgent;

using test::Unhex;

using test::Narrow;

struct Read {
  bool ok;
  std::string oid;
  std::string value;
  int32_t type;
  std::string error;
};

Read ReadOne(const TSNMPRec& reply, int index, bool useFloat = false) {
  Read r{};
  std::u16string error;
  r.ok = reply.ReadReplyVar(index, r.oid, useFloat, r.value, r.type, error, false);
  r.error = Narrow(error);
  return r;
}

TEST(SnmpReplyValues, OctetStringsBecomeSafeText) {
  struct {
    const char* oid;
    std::string raw;
    const char* text;
  } cases[] = {
      {"1.3.6.1.2.1.1.1.0", std::string("abc\0", 4), "abc"},
      {"1.3.6.1.2.1.1.1.0", std::string("ab\0c", 4), "%61%62%00%63"},
      {"1.3.6.1.2.1.1.1.0", std::string("\0", 1), "%00"},
      {"1.3.6.1.2.1.1.1.0", "line1\r\nline2", "line1%0D%0Aline2"},
      {"1.3.6.1.2.1.1.1.0", "caf\xE9 100%", "caf\xE9 100%"},
      {"1.3.6.1.2.1.2.2.1.6.3", std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6), "%00%1A%2B%3C%4D%5E"},
      {"1.3.6.1.2.1.2.2.1.6.3", "ABCDEF", "%41%42%43%44%45%46"},
      {"1.3.6.1.2.1.2.2.1.7.3", "ABCDEF", "ABCDEF"},
      {"1.3.6.1.2.1.4.22.1.2.1.10.0.0.1", "abcdef", "%61%62%63%64%65%66"},
  };
  for (const auto& c : cases) {
    TSNMPRec reply;
    reply.MIBAdd(c.oid, c.raw, ASN1_OCTSTR);
    const Read r = ReadOne(reply, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, c.text) << c.oid;
    EXPECT_EQ(r.type, ASN1_OCTSTR);
  }
}

TEST(SnmpReplyValues, OpaqueFloatsReadAsNumbersOnlyWhenAsked) {
  TSNMPRec reply;
  reply.MIBAdd("1.3.6.1.4.1.2021.10.1.6.1", Unhex("9F 78 04 40 49 0F DB"), ASN1_OPAQUE);
  reply.MIBAdd("1.3.6.1.4.1.2021.10.1.6.2", Unhex("9F 79 08 C0 5E DD 2F 1A 9F BE 77"), ASN1_OPAQUE);
  reply.MIBAdd("1.3.6.1.4.1.2021.10.1.6.3", Unhex("9F 78 03 40 49 0F"), ASN1_OPAQUE);
  Read r = ReadOne(reply, 0, true);
  EXPECT_EQ(r.value, "3.14");
  EXPECT_EQ(r.type, kSnmpOpaqueFloatType);
  r = ReadOne(reply, 1, true);
  EXPECT_EQ(r.value, "-123.46");
  r = ReadOne(reply, 0, false);
  EXPECT_EQ(r.value, Unhex("9F 78 04 40 49 0F DB"));
  EXPECT_EQ(r.type, ASN1_OPAQUE);
  r = ReadOne(reply, 2, true);  // not a float wrapper: stays raw
  EXPECT_EQ(r.type, ASN1_OPAQUE);
}

TEST(SnmpReplyValues, ExceptionValuesAndMissingVariables) {
  TSNMPRec reply;
  reply.FVersion = 1;
  reply.MIBAdd("1.1", "", ASN1_NOSUCHOBJECT);
  reply.MIBAdd("1.2", "", ASN1_NOSUCHINSTANCE);
  reply.MIBAdd("1.3", "", ASN1_ENDOFMIBVIEW);
  Read r = ReadOne(reply, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SNMP error: No such object");
  r = ReadOne(reply, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SNMP error: No such instance");
  r = ReadOne(reply, 2);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "");
  r = ReadOne(reply, -1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SNMP error: no value returned");
  EXPECT_EQ(r.type, ASN1_NULL);
  r = ReadOne(reply, 3);
  EXPECT_FALSE(r.ok);
}

TEST(SnmpReplyValues, ReportsAreNamedOnlyInVersion3) {
  struct {
    int32_t version;
    const char* oid;
    const char* error;
  } cases[] = {
      {3, "1.3.6.1.6.3.15.1.1.1.0", "SNMP error: Unsupported security level"},
      {3, "1.3.6.1.6.3.15.1.1.2.0", "SNMP error: Not in time packet"},
      {3, "1.3.6.1.6.3.15.1.1.3.0", "SNMP error: Unknown user name"},
      {3, "1.3.6.1.6.3.15.1.1.4.0", "SNMP error: Unknown engine ID"},
      {3, "1.3.6.1.6.3.15.1.1.5.0", "SNMP error: Wrong digest"},
      {3, "1.3.6.1.6.3.15.1.1.6.0", "SNMP error: Descryption error"},
      {3, "1.3.6.1.6.3.11.2.1.3.0", "SNMP error: no value returned"},
      {1, "1.3.6.1.6.3.15.1.1.2.0", "SNMP error: no value returned"},
  };
  for (const auto& c : cases) {
    TSNMPRec reply;
    reply.FVersion = c.version;
    reply.MIBAdd(c.oid, "1", ASN1_COUNTER);
    std::string oid = "1.3.6.1.2.1.1.3.0";
    std::string value;
    int32_t type = 0;
    std::u16string error;
    EXPECT_FALSE(reply.GetReplyVar(oid, false, value, type, error));
    EXPECT_EQ(Narrow(error), c.error) << c.oid;
  }
}

TEST(SnmpReplyValues, ErrorStatusFailsReadsExceptByName) {
  TSNMPRec reply;
  reply.FErrorStatus = 2;
  reply.MIBAdd("1.3.6.1.2.1.1.5.0", "host", ASN1_OCTSTR);
  reply.MIBAdd("1.3.6.1.2.1.1.99.0", "", ASN1_NULL);
  std::string oid = "1.3.6.1.2.1.1.5.0";
  std::string value;
  int32_t type = 0;
  std::u16string error;
  EXPECT_FALSE(reply.GetReplyVar(oid, false, value, type, error));
  EXPECT_EQ(Narrow(error), "SNMP error: No such name");
  EXPECT_TRUE(reply.GetReplyVarByOID("1.3.6.1.2.1.1.5.0", false, value, type, error));
  EXPECT_EQ(value, "host");
  EXPECT_FALSE(reply.GetReplyVarByOID("1.3.6.1.2.1.1.6.0", false, value, type, error));
  EXPECT_EQ(Narrow(error), "SNMP error: No such name");

  // An empty OID reads the first binding and returns its name.
  TSNMPRec ok;
  ok.MIBAdd("1.3.6.1.2.1.1.5.0", "host", ASN1_OCTSTR);
  oid.clear();
  EXPECT_TRUE(ok.GetReplyVar(oid, false, value, type, error));
  EXPECT_EQ(oid, "1.3.6.1.2.1.1.5.0");

  EXPECT_EQ(Narrow(SnmpErrorStatusText(18)), "SNMP error: Inconsistent name");
  EXPECT_EQ(Narrow(SnmpErrorStatusText(19)), "SNMP error: #19");
}

TEST(SnmpToolRec, AppliesSettingsToTheRequest) {
  struct {
    uint8_t ver, auth, priv;
    TV3Flags level;
    TV3Auth authMode;
    TV3Priv privMode;
  } cases[] = {
      {3, 0, 3, TV3Flags::NoAuthNoPriv, TV3Auth::AuthMD5, TV3Priv::PrivDES},
      {3, 1, 0, TV3Flags::AuthNoPriv, TV3Auth::AuthMD5, TV3Priv::PrivDES},
      {3, 2, 1, TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::PrivDES},
      {3, 2, 2, TV3Flags::AuthPriv, TV3Auth::AuthSHA1, TV3Priv::Priv3DES},
      {3, 1, 3, TV3Flags::AuthPriv, TV3Auth::AuthMD5, TV3Priv::PrivAES},
      {2, 1, 9, TV3Flags::AuthPriv, TV3Auth::AuthMD5, TV3Priv::PrivDES},
  };
  for (const auto& c : cases) {
    TSnmpToolRec rec;
    rec.Host = "192.0.2.1";
    rec.Port = 1161;
    rec.Timeout = 1500;
    rec.Retries = 3;
    rec.SnmpVer = c.ver;
    rec.Community = "user1";
    rec.AuthType = c.auth;
    rec.AuthPswd = "apass";
    rec.PrivType = c.priv;
    rec.PrivPswd = "ppass";
    rec.context = "ctx";
    rec.AuthHash = "ah";
    rec.PrivHash = "ph";
    auto snmp = CreateSnmpSend(rec);
    EXPECT_EQ(snmp->FTargetHost, "192.0.2.1");
    EXPECT_EQ(snmp->FTargetPort, 1161);
    EXPECT_EQ(snmp->FTimeout, 1500);
    EXPECT_EQ(snmp->FRetries, 3);
    const TSNMPRec& q = snmp->FQuery;
    EXPECT_EQ(q.FVersion, c.ver);
    EXPECT_TRUE(q.FFlagReportable);
    EXPECT_EQ(q.FUserName, "user1");
    EXPECT_EQ(q.FCommunity, "public");
    EXPECT_EQ(q.FFlags, c.level) << int(c.auth) << "/" << int(c.priv);
    EXPECT_EQ(q.FAuthMode, c.authMode);
    EXPECT_EQ(q.FPrivMode, c.privMode);
    EXPECT_EQ(q.FPassword, c.auth ? "apass" : "");
    EXPECT_EQ(q.FPrivPassword, "ppass");
    EXPECT_EQ(q.FContextName, "ctx");
    EXPECT_EQ(q.FAuthHash, "ah");
    EXPECT_EQ(q.FPrivHash, "ph");
  }
  TSnmpToolRec v2;
  v2.SnmpVer = 1;
  v2.Community = "secret";
  auto snmp = CreateSnmpSend(v2);
  EXPECT_EQ(snmp->FQuery.FCommunity, "secret");
  EXPECT_EQ(snmp->FQuery.FUserName, "");
}

// ---------------------------------------------------------------------------------------------
// Queries against a scripted version-2c agent holding a small table.

struct Row {
  std::string oid;
  std::string value;
  int32_t type;
};

std::vector<uint32_t> Arcs(const std::string& oid) {
  std::vector<uint32_t> out;
  size_t start = 0;
  while (start <= oid.size()) {
    const size_t dot = oid.find('.', start);
    out.push_back(static_cast<uint32_t>(std::stoul(oid.substr(start, dot - start))));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Answers Get, GetNext and GetBulk from rows (in OID order); at most perReply rows per answer.
class TableAgent {
 public:
  TableAgent(std::vector<Row> rows, int perReply)
      : rows_(std::move(rows)),
        perReply_(perReply),
        agent_([this](const std::string& req, ScriptedAgent& a) { Answer(req, a); }) {}

  uint16_t Port() const { return agent_.Port(); }
  std::vector<TSNMPRec> Requests() {
    std::vector<TSNMPRec> out;
    for (const std::string& r : agent_.Requests()) {
      out.emplace_back();
      out.back().DecodeBuf(r);
    }
    return out;
  }

 private:
  void Answer(const std::string& req, ScriptedAgent& a) {
    TSNMPRec q;
    if (!q.DecodeBuf(req) || q.MIBCount() != 1) return;
    TSNMPRec r;
    r.FVersion = q.FVersion;
    r.FCommunity = q.FCommunity;
    r.FID = q.FID;
    r.FPDUType = PDUGetResponse;
    const std::string& asked = q.MIBByIndex(0)->FOID;
    if (q.FPDUType == PDUGetRequest) {
      bool found = false;
      for (const Row& row : rows_) {
        if (row.oid == asked) {
          r.MIBAdd(row.oid, row.value, row.type);
          found = true;
        }
      }
      if (!found) {
        r.FErrorStatus = 2;
        r.FErrorIndex = 1;
        r.MIBAdd(asked, "", ASN1_NULL);
      }
    } else {
      int want = q.FPDUType == PDUGetBulkRequest ? std::min(q.FErrorIndex, perReply_) : 1;
      for (const Row& row : rows_) {
        if (want == 0) break;
        if (Arcs(row.oid) > Arcs(asked)) {
          r.MIBAdd(row.oid, row.value, row.type);
          --want;
        }
      }
      // Past the last row the remaining repetitions are endOfMibView under the last name.
      std::string last = r.MIBCount() ? r.MIBByIndex(r.MIBCount() - 1)->FOID : asked;
      while (want-- > 0) r.MIBAdd(last, "", ASN1_ENDOFMIBVIEW);
    }
    a.Reply(r.EncodeBuf());
  }

  std::vector<Row> rows_;
  int perReply_;
  ScriptedAgent agent_;
};

TSnmpToolRec V2Rec(uint16_t port) {
  TSnmpToolRec rec;
  rec.Host = "127.0.0.1";
  rec.Port = port;
  rec.Timeout = 3000;
  rec.Retries = 1;
  rec.SnmpVer = 1;
  rec.Community = "public";
  return rec;
}

const std::vector<Row> kIfTable = {
    {"1.3.6.1.2.1.1.3.0", "12345", ASN1_TIMETICKS},  {"1.3.6.1.2.1.1.5.0", "box", ASN1_OCTSTR},
    {"1.3.6.1.2.1.2.2.1.2.1", "lo", ASN1_OCTSTR},    {"1.3.6.1.2.1.2.2.1.2.2", "eth0", ASN1_OCTSTR},
    {"1.3.6.1.2.1.2.2.1.2.10", "eth1", ASN1_OCTSTR}, {"1.3.6.1.2.1.2.2.1.3.1", "24", ASN1_INT},
    {"1.3.6.1.2.1.2.2.1.3.2", "6", ASN1_INT},
};

TEST(SnmpBulkWalk, StopsAtTheEndOfTheSubtree) {
  TableAgent agent(kIfTable, 10);
  auto snmp = CreateSnmpSend(V2Rec(agent.Port()));
  std::vector<std::string> list;
  EXPECT_EQ(snmp->BulkWalk("1.3.6.1.2.1.2.2.1.2", 5, list, false), 3);
  EXPECT_EQ(list, (std::vector<std::string>{"lo", "eth0", "eth1"}));
  const auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].FPDUType, PDUGetBulkRequest);
  EXPECT_EQ(requests[0].FErrorStatus, 0);
  EXPECT_EQ(requests[0].FErrorIndex, 5);
}

TEST(SnmpBulkWalk, AsksForTheRowsStillWanted) {
  TableAgent agent(kIfTable, 2);
  auto snmp = CreateSnmpSend(V2Rec(agent.Port()));
  std::vector<std::string> list;
  EXPECT_EQ(snmp->BulkWalk("1.3.6.1.2.1.2.2.1", 4, list, false), 4);
  EXPECT_EQ(list, (std::vector<std::string>{"lo", "eth0", "eth1", "24"}));
  const auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].FErrorIndex, 2);
  EXPECT_EQ(requests[1].MIBByIndex(0)->FOID, "1.3.6.1.2.1.2.2.1.2.2");
}

TEST(SnmpBulkWalk, FailsOnlyBeforeTheFirstRow) {
  TableAgent agent(kIfTable, 10);
  auto snmp = CreateSnmpSend(V2Rec(agent.Port()));
  std::vector<std::string> list;
  // The end of the agent's view ends the walk; its placeholders are no rows.
  EXPECT_EQ(snmp->BulkWalk("1.3.6.1.2.1.2.2.1.3", 5, list, false), 2);
  EXPECT_EQ(list, (std::vector<std::string>{"24", "6"}));
  EXPECT_EQ(snmp->BulkWalk("1.3.6.1.2.1.99", 5, list, false), 0);

  ScriptedAgent noisy([](const std::string& req, ScriptedAgent& a) {
    TSNMPRec q;
    q.DecodeBuf(req);
    TSNMPRec r;
    r.FVersion = 1;
    r.FID = q.FID;
    r.FPDUType = PDUGetResponse;
    r.FErrorStatus = 5;
    a.Reply(r.EncodeBuf());
  });
  auto failing = CreateSnmpSend(V2Rec(noisy.Port()));
  try {
    failing->BulkWalk("1.3.6.1.2.1.2", 5, list, false);
    FAIL() << "no exception";
  } catch (const ESnmpError& e) {
    EXPECT_STREQ(e.what(), "SNMP error: General error");
  }
}

TEST(SnmpToolRecQueries, GetValueAndItsConversions) {
  TableAgent agent(kIfTable, 10);
  const TSnmpToolRec rec = V2Rec(agent.Port());
  std::string value;
  std::u16string error;
  EXPECT_TRUE(rec.GetValue("1.3.6.1.2.1.1.5.0", value, error));
  EXPECT_EQ(value, "box");
  int64_t big = 0;
  EXPECT_TRUE(rec.GetInt64("1.3.6.1.2.1.1.3.0", big, error));
  EXPECT_EQ(big, 12345);
  int32_t small = 0;
  EXPECT_FALSE(rec.GetInteger("1.3.6.1.2.1.1.5.0", small, error));
  EXPECT_EQ(Narrow(error), "\"box\" not a number");
  EXPECT_FALSE(rec.GetValue("1.3.6.1.2.1.1.77.0", value, error));
  EXPECT_EQ(Narrow(error), "SNMP error: No such name");
  EXPECT_EQ(value, "");
}

TEST(SnmpToolRecQueries, FailuresComeBackAsText) {
  ScriptedAgent silent([](const std::string&, ScriptedAgent&) {});
  TSnmpToolRec rec = V2Rec(silent.Port());
  rec.Timeout = 200;
  std::string value;
  std::u16string error;
  EXPECT_FALSE(rec.GetValue("1.3.6.1.2.1.1.5.0", value, error));
  EXPECT_EQ(Narrow(error), "Timeout");

  // Version 3 with authentication but no password: the encoder's error as text.
  rec.SnmpVer = 3;
  rec.AuthType = 1;
  EXPECT_FALSE(rec.GetValue("1.3.6.1.2.1.1.5.0", value, error));
  EXPECT_EQ(Narrow(error), "SNMP send errorSNMPv3 error: empty password");
}

}  // namespace
}  // namespace orvik
