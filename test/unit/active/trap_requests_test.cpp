// The server's trap listener requests: flood-guard parameters and trap filter commands.
#include "active/trap_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "active/active_form.h"
#include "core/handlers.h"

namespace orvik {
namespace {

constexpr double kMinute = 1.0 / 1440;

// The 16 lines of a sub-filter in use, preceded by its in-use line.
std::string SubFilter(const std::string& types = "0000001", const std::string& checkOid = "0",
                      const std::string& oid = "", const std::string& compare = "") {
  return "1\n1\n1\n2\n0\n" + types + "\n%0D%0A10.0.0.1%0D%0A\n%0D%0A5%0D%0A\n\n" + checkOid + "\n" +
         oid + "\n3\n" + compare + "\n100\n4500\n1\npublic\n";
}

std::string AddCommand(int id, const std::string& filter1 = SubFilter(),
                       const std::string& filter2 = "0\n") {
  return "1\n" + std::to_string(id) + "\n" + filter1 + filter2;
}

class TrapRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTrapFloodParams();
    TTrapListenerEnv env;
    env.SetTimer = [](std::chrono::milliseconds, std::function<void()>) { return uint64_t{1}; };
    env.KillTimer = [](uint64_t) {};
    env.WatchReadable = [](int, std::function<void()>) { return platform::TFdWatch(); };
    env.Config = [] { return TTrapListenerConfig{true, "127.0.0.1", 0}; };
    env.Log = [](const std::string&, int) {};
    listener_ = std::make_unique<TTrapListener>(env);
  }
  void TearDown() override { ResetTrapFloodParams(); }

  std::unique_ptr<TTrapListener> listener_;
};

TEST_F(TrapRequestsTest, ListenerParamsAreStoredInOrder) {
  EXPECT_EQ(ApplyTrapListenerParams("0\n250\n30121899000200\n0\n30121899001000\n"), "");
  EXPECT_FALSE(TrapFloodCheck);
  EXPECT_EQ(TrapFloodLimit, 250);
  EXPECT_NEAR(TrapFloodWindow, 2 * kMinute, 1e-9);
  EXPECT_FALSE(TrapFloodPause);
  EXPECT_NEAR(TrapFloodPauseTime, 10 * kMinute, 1e-9);
}

TEST_F(TrapRequestsTest, MalformedListenerParamKeepsEarlierValues) {
  EXPECT_EQ(ApplyTrapListenerParams("0\nmany\n30121899000200\n0\n30121899001000"),
            "501\nInvalid trap listener parameter");
  EXPECT_FALSE(TrapFloodCheck);
  EXPECT_EQ(TrapFloodLimit, 1800);
  EXPECT_NEAR(TrapFloodWindow, kMinute, 1e-12);
  EXPECT_TRUE(TrapFloodPause);

  ResetTrapFloodParams();
  EXPECT_EQ(ApplyTrapListenerParams(" 1 \n 5 \n3012\n0\n30121899001000"),
            "501\nInvalid trap listener parameter");
  EXPECT_EQ(TrapFloodLimit, 5);
  EXPECT_NEAR(TrapFloodWindow, kMinute, 1e-12);
}

TEST_F(TrapRequestsTest, ParseTrapFilterReadsSixteenLines) {
  std::string params = SubFilter("1010001") + "next\n";
  TTrapFilter f;
  ASSERT_TRUE(ParseTrapFilter(params, f));
  EXPECT_EQ(params, "next\n");
  EXPECT_EQ(f.AgentCheck, tcmAnyFromList);
  EXPECT_EQ(f.TypeCheck, tcmAnyFromList);
  EXPECT_EQ(f.SpecCheck, tcmExceptList);
  EXPECT_EQ(f.EntCheck, tcmAny);
  TTrapTypeSet expected;
  expected.Include(ttColdStart);
  expected.Include(ttLinkDown);
  expected.Include(ttSpecific);
  EXPECT_EQ(f.TypeList, expected);
  EXPECT_EQ(f.AgentList, "\r\n10.0.0.1\r\n");
  EXPECT_EQ(f.Speclist, "\r\n5\r\n");
  EXPECT_EQ(f.EntList, "");
  EXPECT_FALSE(f.CheckOID);
  EXPECT_FALSE(f.CheckExpr);
  EXPECT_EQ(f.CompareMode, 3);
  EXPECT_EQ(f.lastvalue, "100");
  EXPECT_EQ(f.lasttime, 4500);
  EXPECT_TRUE(f.commCheck);
  EXPECT_EQ(f.commStr, "public");
}

TEST_F(TrapRequestsTest, ParseTrapFilterSpecialCases) {
  // Not in use: only its own line is consumed.
  std::string params = "0\nrest\n";
  TTrapFilter f;
  EXPECT_FALSE(ParseTrapFilter(params, f));
  EXPECT_EQ(params, "rest\n");

  // Expression mode.
  params = SubFilter("0000000", "1", "trexprmode", "%1.3.6.1.2.1.1.3.0% > 100");
  TTrapFilter e;
  ASSERT_TRUE(ParseTrapFilter(params, e));
  EXPECT_FALSE(e.CheckOID);
  EXPECT_TRUE(e.CheckExpr);
  EXPECT_EQ(e.Expression, "%1.3.6.1.2.1.1.3.0% > 100");

  params = SubFilter("101");
  TTrapFilter s;
  try {
    ParseTrapFilter(params, s);
    ADD_FAILURE() << "a three-character type line was accepted";
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "Invalid parameter");
  }
}

TEST_F(TrapRequestsTest, AddReplaceAndDeleteFilters) {
  const std::string request = "0\n4\n" + AddCommand(10) + AddCommand(11, SubFilter(), SubFilter()) +
                              "3\n99\n" + AddCommand(10, "0\n", SubFilter());
  EXPECT_EQ(ApplyTrapFilterRequest(*listener_, request), "");
  ASSERT_EQ(listener_->Count(), 2);
  const TTrapFilterEx& ten = listener_->GetFilter(listener_->IndexOfTestID(10));
  EXPECT_FALSE(ten.Filter1InUse);  // replaced by the last command
  EXPECT_TRUE(ten.Filter2InUse);
  const TTrapFilterEx& eleven = listener_->GetFilter(listener_->IndexOfTestID(11));
  EXPECT_TRUE(eleven.Filter1InUse && eleven.Filter2InUse);
  EXPECT_EQ(listener_->Status, tlsOpen);

  EXPECT_EQ(ApplyTrapFilterRequest(*listener_, "0\n1\n3\n10\n"), "");
  EXPECT_EQ(listener_->Count(), 1);
  EXPECT_EQ(listener_->Status, tlsOpen);

  // Clear with no commands empties the list and stops the listener.
  EXPECT_EQ(ApplyTrapFilterRequest(*listener_, "1\n0\n"), "");
  EXPECT_EQ(listener_->Count(), 0);
  EXPECT_EQ(listener_->Status, tlsClosed);
}

TEST_F(TrapRequestsTest, ErrorsKeepWhatCameBefore) {
  EXPECT_EQ(ApplyTrapFilterRequest(*listener_, "0\nabc\n" + AddCommand(1)),
            "orvikGenericTestError\nOrvik: invalid request (SNMP Trap list)");
  EXPECT_EQ(listener_->Count(), 0);

  const std::string request = "0\n3\n" + AddCommand(1) + "1\nx\n" + AddCommand(2);
  EXPECT_EQ(ApplyTrapFilterRequest(*listener_, request),
            "orvikGenericTestError\nOrvik: 'x' is not a valid integer value");
  EXPECT_EQ(listener_->Count(), 1);
  EXPECT_EQ(listener_->Status, tlsOpen);  // started for the filter that stayed

  EXPECT_EQ(ApplyTrapFilterRequest(*listener_, "0\n1\n" + AddCommand(3, SubFilter("11"))),
            "orvikGenericTestError\nOrvik: Invalid parameter");
  EXPECT_EQ(listener_->Count(), 1);
}

TEST_F(TrapRequestsTest, UnknownKindChangesNothingEvenWithHugeCount) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ApplyTrapFilterRequest(*listener_, "0\n2000000000\n9\n1\n"), "");
  EXPECT_EQ(listener_->Count(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(TrapHandlers, RegisteredRequestsReachTheHandlers) {
  RegisterTrapHandlers();
  std::string reply, linkErr;
  CallTrapListenerParams(reply, "1\nnope\n", linkErr);
  EXPECT_EQ(reply, "501\nInvalid trap listener parameter");
  CallTrapFilters(reply, "0\n-1\n", linkErr);
  EXPECT_EQ(reply, "orvikGenericTestError\nOrvik: invalid request (SNMP Trap list)");
  ResetTrapFloodParams();
}

TEST(TrapHandlers, StatusWindowFollowsTheListener) {
  TActiveForm::THooks hooks;
  hooks.Now = [] { return 46000.5; };
  hooks.Sleep = [](int) {};
  auto form = std::make_shared<TActiveForm>(true, hooks);
  ConnectTrapListenerToForm(form);
  EXPECT_EQ(form->TrapStatusPanel.Caption, "Unused");
  TTrapFilterEx f;
  f.TestID = 1;
  GlobalTrapListener().AddFilter(f);
  EXPECT_NE(form->TrapStatusHint().find("Filters in use: 1"), std::string::npos);
  GlobalTrapListener().Clear();
  form.reset();
  GlobalTrapListener().FStatusChangedEvent();  // the window is gone: nothing happens
}

}  // namespace
}  // namespace orvik
