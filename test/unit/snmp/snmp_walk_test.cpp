#include "snmp/snmp_walk.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/answer_watch.h"
#include "snmp_engine_agent.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::AgentRow;
using test::EngineAgent;
using test::Gauge;
using test::Int;
using test::Narrow;
using test::Str;

const std::string kCol = "1.3.6.1.4.1.99.1.1";

std::vector<AgentRow> Column(const std::vector<int64_t>& values) {
  std::vector<AgentRow> rows;
  for (size_t i = 0; i < values.size(); ++i) {
    rows.push_back(Gauge(kCol + "." + std::to_string(i + 1), values[i]));
  }
  rows.push_back(Str("1.3.6.1.4.1.99.1.2.1", "after"));
  rows.push_back(Str("1.3.6.1.4.1.100.1", "last"));
  return rows;
}

// The empty response of a scripted agent to a request (same version, community and ID).
TSNMPRec ResponseTo(const TSNMPRec& q) {
  TSNMPRec r;
  r.FVersion = q.FVersion;
  r.FCommunity = q.FCommunity;
  r.FID = q.FID;
  r.FPDUType = PDUGetResponse;
  return r;
}

TEST(SnmpTableWalk, NumericValueTypes) {
  for (int t : {2, 65, 66, 67, 70, 71, 49, 50, 51, 54, 55, 113, 114, 115, 118, 119}) {
    EXPECT_TRUE(IsNumericValueType(t)) << t;
  }
  for (int t : {4, 5, 6, 64, 68, 120, 130, 0xC1}) EXPECT_FALSE(IsNumericValueType(t)) << t;
}

TEST(SnmpTableWalk, SkipsExcludedRowsAndGathersNumbersInBothModes) {
  EngineAgent agent(Column({0, 3, 0, 5}), 3);
  for (auto [version, bulk] : {std::pair{1, 20}, std::pair{0, 20}, std::pair{1, 1}}) {
    TSnmpWalkResult r;
    ASSERT_TRUE(SnmpWalkColumn(agent.Rec(version), kCol, 100, 2, "0", bulk, r))
        << Narrow(r.ErrorText);
    EXPECT_EQ(r.RowFlags, "0101");
    EXPECT_EQ(r.RowCount, 2);
    EXPECT_DOUBLE_EQ(r.SumValue, 8);
    EXPECT_DOUBLE_EQ(r.MinValue, 3);
    EXPECT_DOUBLE_EQ(r.MaxValue, 5);
    EXPECT_DOUBLE_EQ(r.AvgValue, 4);
    EXPECT_EQ(r.RowTypes, "0042004200420042");
    EXPECT_EQ(r.AllRows, kCol + ".1 = 0\r\n" + kCol + ".2 = 3\r\n" + kCol + ".3 = 0\r\n" + kCol +
                             ".4 = 5\r\n");
    EXPECT_EQ(r.CountedRows, kCol + ".2 = 3\r\n" + kCol + ".4 = 5\r\n");
  }
}

TEST(SnmpTableWalk, RowLimitAndStopTest) {
  EngineAgent agent(Column({7, 1, 2, 3, 4}));
  TSnmpWalkResult r;
  ASSERT_TRUE(SnmpWalkColumn(agent.Rec(0), kCol, 1, -1, "", 0, r));
  EXPECT_EQ(r.RowCount, 1);
  EXPECT_EQ(r.RowFlags, "1");
  EXPECT_EQ(agent.Requests().size(), 2u);  // the second row is read but not processed

  std::string found, all, counted, flags, types;
  double mn, mx, avg, sum;
  int32_t count;
  std::u16string error;
  ASSERT_TRUE(SnmpTableWalk(agent.Rec(1), kCol, 100, -1, "", true, 1, "2", found, mn, mx, avg, sum,
                            count, all, counted, flags, types, error, 10));
  EXPECT_EQ(found, "7");  // first counted row above 2
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(SnmpTableWalk(agent.Rec(1), kCol, 100, -1, "", true, 2, "3", found, mn, mx, avg, sum,
                            count, all, counted, flags, types, error, 10));
  EXPECT_EQ(found, "3");
  EXPECT_EQ(count, 4);
  EXPECT_DOUBLE_EQ(sum, 13);
}

TEST(SnmpTableWalk, ComparesAsTextUnlessBothSidesAreNumbers) {
  const std::string col = "1.3.6.1.4.1.99.2";
  EngineAgent agent({Str(col + ".1", "10"), Gauge(col + ".2", 10), Str(col + ".3", "abc"),
                     Str("1.3.6.1.4.1.99.3", "next")});
  TSnmpWalkResult r;
  ASSERT_TRUE(SnmpWalkColumn(agent.Rec(1), col, 100, 0, "9", 20, r));
  EXPECT_EQ(r.RowFlags, "011");  // "10" < "9" as text; 10 < 9 false as number; "abc" > "9"
  ASSERT_TRUE(SnmpWalkColumn(agent.Rec(1), col, 100, 4, "b", 20, r));
  EXPECT_EQ(r.RowFlags, "110");
  ASSERT_TRUE(SnmpWalkColumn(agent.Rec(1), col, 100, 5, "1", 20, r));
  EXPECT_EQ(r.RowFlags, "110");
}

TEST(SnmpTableWalk, Failures) {
  EngineAgent agent(Column({1, 2}));
  TSnmpWalkResult r;
  EXPECT_FALSE(SnmpWalkColumn(agent.Rec(1), kCol, 10, 6, "", 20, r));
  EXPECT_EQ(Narrow(r.ErrorText), "Invalid parameter specified");
  EXPECT_FALSE(SnmpTableWalk(agent.Rec(1), kCol, 10, -1, "", true, 15, "", r.FoundValue, r.MinValue,
                             r.MaxValue, r.AvgValue, r.SumValue, r.RowCount, r.AllRows,
                             r.CountedRows, r.RowFlags, r.RowTypes, r.ErrorText, 20));
  EXPECT_EQ(agent.Requests().size(), 0u);

  EXPECT_TRUE(SnmpWalkColumn(agent.Rec(1), "1.3.6.1.4.1.99.1.2", 10, -1, "", 20, r));
  EXPECT_EQ(r.AllRows, "1.3.6.1.4.1.99.1.2.1 = after\r\n");
  EXPECT_EQ(r.RowCount, 1);
  // An empty subtree is a successful walk of no rows.
  EXPECT_TRUE(SnmpWalkColumn(agent.Rec(1), "1.3.6.1.4.1.98", 10, -1, "", 20, r));
  EXPECT_EQ(r.RowCount, 0);

  // A numeric value that is no number ends the walk.
  EngineAgent bad({{kCol + ".1", "12x", 0x37}, Str("1.3.6.1.4.1.100.1", "last")});
  EXPECT_FALSE(SnmpWalkColumn(bad.Rec(1), kCol, 10, -1, "", 20, r));
  EXPECT_NE(Narrow(r.ErrorText).find("12x"), std::string::npos);
}

TEST(SnmpTableWalk, AnswerWithTheTableItselfIsNoData) {
  // A broken agent that answers a GetBulk with the very name it was asked for.
  test::ScriptedAgent echo([](const std::string& req, test::ScriptedAgent& a) {
    TSNMPRec q;
    if (!q.DecodeBuf(req)) return;
    TSNMPRec r = ResponseTo(q);
    r.MIBAdd(q.MIBByIndex(0)->FOID, "4", ASN1_INT);
    a.Reply(r.EncodeBuf());
  });
  TSnmpToolRec rec = EngineAgent({}).Rec(1);
  rec.Port = echo.Port();
  TSnmpWalkResult r;
  EXPECT_FALSE(SnmpWalkColumn(rec, kCol, 10, -1, "", 20, r));
  EXPECT_EQ(Narrow(r.ErrorText), "No data(XP)");
}

// The requests of one walk leave from one socket, in every version and mode.
TEST(SnmpTableWalk, OneSocketPerWalk) {
  EngineAgent agent(Column({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 3);
  for (auto [version, bulk] : {std::pair{0, 0}, std::pair{1, 20}}) {
    const size_t before = agent.SourcePorts().size();
    TSnmpWalkResult r;
    ASSERT_TRUE(SnmpWalkColumn(agent.Rec(version), kCol, 100, -1, "", bulk, r))
        << Narrow(r.ErrorText);
    EXPECT_EQ(r.RowCount, 10);
    const std::vector<uint16_t> ports = agent.SourcePorts();
    ASSERT_GE(ports.size() - before, 4u);
    for (size_t i = before; i < ports.size(); ++i) EXPECT_EQ(ports[i], ports[before]) << i;
  }
}

// A column that is the last of the agent's view: every mode keeps the rows read and ends there
// (v1 says so with noSuchName, v2c with endOfMibView); with nothing read yet the walk fails.
TEST(SnmpTableWalk, EndOfTheViewEndsTheWalkWithTheRowsRead) {
  const std::string last = "1.3.6.1.4.1.100.9";
  EngineAgent agent(
      {Int(last + ".1", 10), Int(last + ".2", 20), Int(last + ".3", 30), Int(last + ".4", 45)}, 3);
  struct Mode {
    uint8_t version;
    int32_t bulk;
  };
  for (const Mode m : {Mode{0, 16}, Mode{1, 16}, Mode{1, 2}, Mode{1, 1}}) {
    SCOPED_TRACE("version " + std::to_string(m.version) + " bulk " + std::to_string(m.bulk));
    TSnmpWalkResult r;
    ASSERT_TRUE(SnmpWalkColumn(agent.Rec(m.version), last, 1024, -1, "", m.bulk, r))
        << Narrow(r.ErrorText);
    EXPECT_EQ(r.RowCount, 4);
    EXPECT_EQ(r.RowTypes, "0002000200020002");
    EXPECT_DOUBLE_EQ(r.SumValue, 105);
    EXPECT_DOUBLE_EQ(r.AvgValue, 26.25);
    EXPECT_EQ(r.AllRows, last + ".1 = 10\r\n" + last + ".2 = 20\r\n" + last + ".3 = 30\r\n" + last +
                             ".4 = 45\r\n");
  }
  // Before any row the failure texts stay.
  const std::string beyond = "1.3.6.1.4.1.101";
  TSnmpWalkResult r;
  EXPECT_FALSE(SnmpWalkColumn(agent.Rec(0), beyond, 10, -1, "", 0, r));
  EXPECT_EQ(Narrow(r.ErrorText), "SNMP error: No such name");
  EXPECT_FALSE(SnmpWalkColumn(agent.Rec(1), beyond, 10, -1, "", 20, r));
  EXPECT_EQ(Narrow(r.ErrorText), "No data(XP)");
  EXPECT_FALSE(SnmpWalkColumn(agent.Rec(1), beyond, 10, -1, "", 1, r));
  EXPECT_EQ(Narrow(r.ErrorText), "No data(XP)");
}

// Agents that would hold a walk in a loop: the same name again, or a name before the last.
// The walk fails at the first such answer, keeping the rows read before it.
TEST(SnmpTableWalk, IdentifierThatDoesNotGrowEndsTheWalk) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // names of a GetBulk answer, one by one for GetNext
  } cases[] = {
      {"same name forever", {kCol + ".1", kCol + ".1", kCol + ".1", kCol + ".1"}},
      {"backwards", {kCol + ".5", kCol + ".7", kCol + ".3", kCol + ".9"}},
  };
  for (const Case& c : cases) {
    for (auto [version, bulk] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{1, 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version) + " bulk " +
                   std::to_string(bulk));
      std::atomic<size_t> next{0};
      test::ScriptedAgent looping([&](const std::string& req, test::ScriptedAgent& a) {
        TSNMPRec q;
        if (!q.DecodeBuf(req)) return;
        TSNMPRec reply = ResponseTo(q);
        const size_t count = q.FPDUType == PDUGetBulkRequest ? c.answers.size() : 1;
        for (size_t i = 0; i < count; ++i) {
          // Past the script the agent repeats its last name.
          const size_t k = std::min(next++, c.answers.size() - 1);
          reply.MIBAdd(c.answers[k], "1", ASN1_INT);
        }
        a.Reply(reply.EncodeBuf());
      });
      TSnmpToolRec rec = EngineAgent({}).Rec(static_cast<uint8_t>(version));
      rec.Port = looping.Port();
      TSnmpWalkResult r;
      EXPECT_FALSE(SnmpWalkColumn(rec, kCol, 100000, -1, "", bulk, r));
      EXPECT_EQ(Narrow(r.ErrorText).rfind("SNMP error: OID not increasing: " + kCol, 0), 0u)
          << Narrow(r.ErrorText);
      EXPECT_GE(r.RowCount, 1);
      EXPECT_LE(r.RowCount, 2);
      EXPECT_LE(looping.Received(), 3);
    }
  }
}

// A sound but slow version-1 agent (0.2 s an answer, time-out 1 s): a walk of 160 rows takes
// over half a minute and completes, however long it runs while answers keep coming.
TEST(SnmpTableWalk, SlowSoundTableCompletes) {
  std::vector<int64_t> values(160);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i);
  EngineAgent agent(Column(values));
  agent.SetFilter([](const TSNMPRec&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a slow device
    return true;
  });
  TSnmpWalkResult r;
  ASSERT_TRUE(SnmpWalkColumn(agent.Rec(0), kCol, 1000, -1, "", 0, r)) << Narrow(r.ErrorText);
  EXPECT_EQ(r.RowCount, 160);
  EXPECT_DOUBLE_EQ(r.SumValue, 159 * 160 / 2);
}

// A walk whose caller goes away while the device is slow to answer: the wait for the answer in
// flight ends at once (not after the time-out and the retries), nothing more is sent, and the walk
// fails with the text that says why. The caller is a flag that the agent's thread sets, or a
// connection that the caller closes. While the caller stays, the walk reads the whole table.
TEST(SnmpTableWalk, EndsOnceItsCallerHasGone) {
  struct FlagWatch : TAnswerWatch {
    bool Gone() const override { return gone; }
    std::atomic<bool> gone{false};
  };
  for (const bool bySocket : {false, true}) {
    for (auto [version, bulk] : {std::pair{0, 0}, std::pair{1, 20}}) {
      SCOPED_TRACE(std::string(bySocket ? "connection" : "flag") + ", version " +
                   std::to_string(version) + " bulk " + std::to_string(bulk));
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      FlagWatch flag;
      const TConnectionAnswerWatch connection(fds[0], nullptr);
      const TAnswerWatch& watch = bySocket ? static_cast<const TAnswerWatch&>(connection) : flag;
      const TAnswerWatchScope scope(&watch);

      std::vector<int64_t> values(100);
      EngineAgent agent(Column(values), 5);
      TSnmpToolRec rec = agent.Rec(static_cast<uint8_t>(version));
      rec.Timeout = 2000;
      rec.Retries = 3;
      TSnmpWalkResult r;
      ASSERT_TRUE(SnmpWalkColumn(rec, kCol, 100, -1, "", bulk, r)) << Narrow(r.ErrorText);
      EXPECT_EQ(r.RowCount, 100);

      // The third request goes unanswered and the caller leaves while the walk waits for it.
      std::atomic<int> seen{0};
      agent.SetFilter([&](const TSNMPRec&) {
        if (++seen < 3) return true;
        if (seen > 3) return false;
        if (bySocket) {
          ::shutdown(fds[1], SHUT_RDWR);
        } else {
          flag.gone = true;
        }
        return false;
      });
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(SnmpWalkColumn(rec, kCol, 100, -1, "", bulk, r));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
      EXPECT_EQ(r.ErrorText, kAnswerGoneText);
      EXPECT_GE(r.RowCount, 2);
      EXPECT_EQ(seen.load(), 3);
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
}

// An agent that answers at once but never stops inventing increasing rows: the walk ends at the
// row limit, and with a row limit that large at the bound on its row text, keeping the rows read.
TEST(SnmpTableWalk, EndlessIncreasingAgentEndsAtTheBound) {
  std::atomic<int> row{0};
  test::ScriptedAgent endless([&](const std::string& req, test::ScriptedAgent& a) {
    TSNMPRec q;
    if (!q.DecodeBuf(req)) return;
    TSNMPRec reply = ResponseTo(q);
    const int count = q.FPDUType == PDUGetBulkRequest ? 40 : 1;
    for (int i = 0; i < count; ++i) reply.MIBAdd(kCol + "." + std::to_string(++row), "1", ASN1_INT);
    a.Reply(reply.EncodeBuf());
  });
  TSnmpToolRec rec = EngineAgent({}).Rec(1);
  rec.Port = endless.Port();
  for (const int32_t bulk : {0, 20}) {
    SCOPED_TRACE("bulk " + std::to_string(bulk));
    TSnmpWalkResult r;
    ASSERT_TRUE(SnmpWalkColumn(rec, kCol, 3000, -1, "", bulk, r)) << Narrow(r.ErrorText);
    EXPECT_EQ(r.RowCount, 3000);
    EXPECT_EQ(r.RowFlags, std::string(3000, '1'));
  }
  TSnmpWalkResult r;
  ASSERT_TRUE(SnmpWalkColumn(rec, kCol, INT32_MAX, -1, "", 40, r)) << Narrow(r.ErrorText);
  const size_t text = r.AllRows.size() + r.CountedRows.size();
  EXPECT_GE(text, kSnmpWalkTextLimit - 200);
  EXPECT_LE(text, kSnmpWalkTextLimit + 200);
  EXPECT_EQ(r.RowFlags.size(), static_cast<size_t>(r.RowCount));
  EXPECT_EQ(r.AllRows.size(), r.CountedRows.size());
}

TEST(SnmpTableWalk, TimeoutRetriesOnceWithTheSmallerBulkSize) {
  EngineAgent agent(Column({1, 2}));
  std::vector<int> sizes;
  std::mutex mu;
  agent.SetFilter([&](const TSNMPRec& q) {
    std::lock_guard<std::mutex> lock(mu);
    sizes.push_back(q.FErrorIndex);
    return q.FErrorIndex <= 12;
  });
  TSnmpWalkResult r;
  ASSERT_TRUE(SnmpWalkColumn(agent.Rec(1), kCol, 10, -1, "", 20, r)) << Narrow(r.ErrorText);
  EXPECT_EQ(r.RowCount, 2);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 20);
    EXPECT_EQ(sizes[1], 12);
  }
  agent.SetFilter([](const TSNMPRec&) { return false; });
  EXPECT_FALSE(SnmpWalkColumn(agent.Rec(1), kCol, 10, -1, "", 12, r));
  EXPECT_EQ(Narrow(r.ErrorText), "Timeout");
}

// A column's rows are those below its identifier: column 1 does not run on into column 10.
TEST(SnmpTableWalk, ColumnEndsAtItsSubtree) {
  const std::string base = "1.3.6.1.2.1.2.2.1";
  EngineAgent agent({Int(base + ".1.1", 1), Int(base + ".2.1", 2)});
  TSnmpWalkResult r;
  ASSERT_TRUE(SnmpWalkColumn(agent.Rec(1), base + ".1", 10, -1, "", 20, r)) << Narrow(r.ErrorText);
  EXPECT_EQ(r.RowCount, 1);
  EngineAgent wide({Int(base + ".1.1", 1), Int(base + ".10.1", 2), Int(base + ".20.1", 3)});
  ASSERT_TRUE(SnmpWalkColumn(wide.Rec(1), base + ".1", 10, -1, "", 20, r));
  EXPECT_EQ(r.RowCount, 1);
}

}  // namespace
}  // namespace orvik
