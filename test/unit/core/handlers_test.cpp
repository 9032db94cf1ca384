#include "core/handlers.h"

#include <gtest/gtest.h>

#include <set>

using namespace orvik;

TEST(RequestNameTables, NamesMapToTheServersCodes) {
  struct {
    const char* name;
    int code;
  } cases[] = {
      {"TEST-Ping", 0},          {"TEST_CISCO", 74}, {"TEST-TextLog2", 37}, {"TEST-TextLog3", 37},
      {"TEST-CompFolders", 198}, {"TEST-cisco", -1}, {"test-ping", -1},     {"TEST-", -1}};
  for (const auto& c : cases) EXPECT_EQ(TestCodeByName(c.name), c.code) << c.name;
  EXPECT_EQ(TestRequestNames().size(), 75u);
  std::set<int> codes;
  for (const auto& n : TestRequestNames()) codes.insert(n.Code);
  EXPECT_EQ(codes.size(), 74u);
  EXPECT_EQ(ActionRequestNames().size(), 15u);
  EXPECT_EQ(ActionCodeByName("ACT-Remote Reboot"), 11);
  EXPECT_EQ(ActionCodeByName("ACT-RKill"), 38);
  EXPECT_EQ(ActionCodeByName("ACT-Unknown"), -1);
  EXPECT_EQ(ServiceRequestNames().size(), 29u);
}

class HandlerRegistry : public ::testing::Test {
 protected:
  void TearDown() override {
    ClearRegisteredHandlers();
    SetFlagReader(nullptr);
  }
};

TEST_F(HandlerRegistry, StandInsAnswerDisabledOrNotImplemented) {
  SetFlagReader([](bool action, const std::string& key) {
    return !action && (key == "TCP" || key == "iLOFans" || key == "SNMP");  // everything else off
  });
  TTestHostRec host;
  std::string reply;
  CallTestHandler(0, "TEST-Ping", reply, "", host);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  CallTestHandler(3, "TEST-DiskSpace2", reply, "", host);
  EXPECT_EQ(reply, "600\ntest is not allowed");
  CallTestHandler(1, "TEST-TCP", reply, "", host);
  EXPECT_EQ(reply, "301\nnot implemented");
  CallTestHandler(66, "TEST-ILO", reply, "", host);  // one of its five flags is on
  EXPECT_EQ(reply, "301\nnot implemented");
  CallActionHandler(12, reply, "");
  EXPECT_EQ(reply, "600\noperation is not allowed");
  EXPECT_TRUE(CallServiceHandler("GetProcessesList", reply, ""));
  EXPECT_EQ(reply, "600\noperation is not allowed");
  CallTestHandler(37, "TEST-TextLog2", reply, "", host);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  // The system information needs the WMI switch as well as the SNMP one.
  for (const char* name : {"getsysinfo1", "getsysinfo2"}) {
    EXPECT_TRUE(CallServiceHandler(name, reply, ""));
    EXPECT_EQ(reply, "600\noperation is not allowed") << name;
  }
  SetFlagReader([](bool action, const std::string& key) {
    return !action && (key == "SNMP" || key == "WMI");
  });
  EXPECT_TRUE(CallServiceHandler("getsysinfo1", reply, ""));
  EXPECT_EQ(reply, "301\nnot implemented");
  reply = "untouched";
  EXPECT_FALSE(CallServiceHandler("NoSuchList", reply, ""));
  EXPECT_FALSE(CallServiceHandler("GetInfo", reply, ""));
  EXPECT_EQ(reply, "untouched");
}

TEST_F(HandlerRegistry, RegisteredHandlersReplaceStandIns) {
  RegisterTestHandler(26, [](std::string& reply, const std::string& params, TTestHostRec& h) {
    reply = "200\n" + params + std::to_string(h.oldIP);
  });
  RegisterTextLogHandler([](const std::u16string& p, TTestHostRec&, bool v3) {
    return (v3 ? u"3:" : u"2:") + p + u"\u20ac";
  });
  RegisterListHandler("GetDriveList",
                      [](std::string& reply, const std::string&) { reply = "200\nC:"; });
  TTestHostRec host;
  host.oldIP = 7;
  std::string reply;
  CallTestHandler(26, "TEST-DNS", reply, "x", host);
  EXPECT_EQ(reply, "200\nx7");
  CallTestHandler(37, "TEST-TextLog3", reply, "caf\xe9", host);
  EXPECT_EQ(reply, "3:caf\xe9\x80");  // converted from and back to Windows-1252
  CallTestHandler(37, "TEST-TextLog2", reply, "", host);
  EXPECT_EQ(reply, "2:\x80");
  // A test name among the service requests runs the test handler with a fresh host record.
  EXPECT_TRUE(CallServiceHandler("TEST-DNS", reply, "y"));
  EXPECT_EQ(reply, "200\ny0");
  EXPECT_TRUE(CallServiceHandler("GetDriveList", reply, ""));
  EXPECT_EQ(reply, "200\nC:");
}
