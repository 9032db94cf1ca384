#include "snmp/snmp_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp/snmp_texts.h"
#include "snmp_engine_agent.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::AgentRow;
using test::EngineAgent;
using test::Gauge;
using test::Int;
using test::Narrow;
using test::Unhex;

struct Result {
  bool ok;
  std::string value;
  int32_t type = -1;
  std::string error;
  std::string raw;
};

Result Query(TSnmpToolRec rec, const std::string& oid, bool rawOnly = false) {
  rec.OID = oid;
  Result r{};
  std::u16string error;
  r.ok = GetFormula(rec, r.value, r.type, error, r.raw, rawOnly);
  r.error = Narrow(error);
  return r;
}

std::vector<AgentRow> Device() {
  return {{"1.3.6.1.2.1.1.3.0", "4711", ASN1_TIMETICKS},
          {"1.3.6.1.2.1.2.2.1.10.1", "1000", ASN1_COUNTER},
          Int("1.3.6.1.4.1.2021.4.5.0", 8000),
          Int("1.3.6.1.4.1.2021.4.6.0", 2000),
          {"1.3.6.1.4.1.2021.10.1.6.1", Unhex("9F 78 04 3F C0 00 00"), ASN1_OPAQUE}};
}

TEST(SnmpFormula, PlainObjectKeepsItsType) {
  EngineAgent agent(Device());
  Result r = Query(agent.Rec(1), "1.3.6.1.2.1.1.3.0");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "4711");
  EXPECT_EQ(r.type, ASN1_TIMETICKS);
  EXPECT_FALSE(r.raw.empty());
}

TEST(SnmpFormula, EvaluatesObjectsInBrackets) {
  EngineAgent agent(Device());
  Result r = Query(agent.Rec(1), "[1.3.6.1.2.1.2.2.1.10.1]*8");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "8000");
  EXPECT_EQ(r.type, 70);
  ASSERT_EQ(agent.Requests().back().MIBCount(), 1);

  r = Query(agent.Rec(1), "[1.3.6.1.4.1.2021.4.5.0] div [1.3.6.1.4.1.2021.4.6.0]");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "4");
  EXPECT_EQ(agent.Requests().back().MIBCount(), 2);

  // 1 div (1 - 1) in the trial is no error: the device's values decide.
  r = Query(agent.Rec(1),
            "[1.3.6.1.2.1.2.2.1.10.1] div ([1.3.6.1.4.1.2021.4.5.0] - [1.3.6.1.4.1.2021.4.6.0])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "0");

  TSnmpToolRec rec = agent.Rec(1);
  rec.UseFloat = true;
  r = Query(rec, "'[1.3.6.1.4.1.2021.10.1.6.1]' * 2");  // 1.50 * 2
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "3");
}

TEST(SnmpFormula, BadFormulasAreRefusedBeforeSending) {
  EngineAgent agent(Device());
  struct {
    const char* formula;
    const char* error;
  } cases[] = {
      {"[[1.3.6.1]]", "Missed ]"},
      {"1.3.6.1]", "Missed ["},
      {"[]*2", "Missed OID in []"},
      {"[1.3.6.1.2.1.1.3.0", "Missed ]"},
  };
  for (const auto& c : cases) {
    Result r = Query(agent.Rec(1), c.formula);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error) << c.formula;
  }
  Result r = Query(agent.Rec(1), "[1.3.x.1]*2");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("1.3.x.1"), std::string::npos) << r.error;
  r = Query(agent.Rec(1), "[1.3.6.1.2.1.1.3.0]*");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(agent.Requests().size(), 0u);
}

TEST(SnmpFormula, ReplyFailures) {
  EngineAgent agent(Device());
  Result r = Query(agent.Rec(0), "[1.3.6.1.2.1.1.3.0]+[1.3.6.1.9.9.0]");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SNMP error: No such name");
  r = Query(agent.Rec(1), "[1.3.6.1.9.9.0]+1");  // v2c: the bracketed text stays in
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  r = Query(agent.Rec(0), "[1.3.6.1.9.9.0]+1", true);  // raw only: no evaluation
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.raw.empty());

  TSNMPRec empty;
  std::string value;
  int32_t type = 0;
  std::u16string error;
  EXPECT_THROW(EvalFormulaReply(true, false, u"[1.3]", empty, value, type, error), ESnmpError);
  TSNMPRec reply;
  reply.MIBAdd("1.3", "", ASN1_NULL);
  reply.MIBAdd("1.4", "abc", ASN1_OCTSTR);
  EXPECT_TRUE(EvalFormulaReply(true, false, u"[1.3]+5", reply, value, type, error));
  EXPECT_EQ(value, "5");
  EXPECT_FALSE(EvalFormulaReply(true, false, u"[.1.4]+5", reply, value, type, error));
}

}  // namespace
}  // namespace orvik
