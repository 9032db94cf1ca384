#include "checks/wmi/wmi_query.h"

#include <gtest/gtest.h>

#include "wmi_test_util.h"

namespace orvik {
namespace {

using test::TWmiFixtureScope;

struct TGridOut {
  std::vector<std::string> names, values;
  int32_t cols = -1, rows = -1;
  std::string error;
  bool ok = false;
};

TGridOut Query(const std::string& host, const std::string& ns, const std::string& query,
               bool keepLineBreaks = false, int32_t codePage = 1250) {
  TGridOut g;
  g.ok = ExecWmiQuery(host, ns, "", "", query, g.names, g.values, codePage, g.cols, g.rows,
                      g.error, keepLineBreaks);
  return g;
}

TEST(ZtWmi, RowsOfDifferentClassesTakeTheColumnsOfTheWidestFirstObject) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  TGridOut g = Query("winhost", "root\\cimv2", "select * from CIM_LogicalDevice");
  ASSERT_TRUE(g.ok) << g.error;
  EXPECT_EQ(g.rows, 3);
  EXPECT_EQ(g.cols, 4);
  // The disk drive is the first object with four properties; the sound device also has four
  // but comes later, so its "Extra" and "Manufacturer" find no column.
  EXPECT_EQ(g.names, (std::vector<std::string>{"BytesPerSector", "DeviceID", "Model", "Size"}));
  EXPECT_EQ(g.values, (std::vector<std::string>{"", "KBD0", "", "",        //
                                                "512", "DISK0", "ACME", "500",  //
                                                "", "SND0", "", ""}));
}

TEST(ZtWmi, EmptyResultsAndObjectsWithoutProperties) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  TGridOut g = Query("winhost", "root\\cimv2", "select nothing from Empty");
  EXPECT_TRUE(g.ok);
  EXPECT_EQ(g.rows, 0);
  EXPECT_EQ(g.cols, 0);
  EXPECT_TRUE(g.names.empty());
  EXPECT_TRUE(g.values.empty());

  g = Query("winhost", "root\\cimv2", "select * from NoProps");
  EXPECT_TRUE(g.ok);
  EXPECT_EQ(g.rows, 2);
  EXPECT_EQ(g.cols, 0);
  EXPECT_TRUE(g.values.empty());
}

TEST(ZtWmi, ArraysAndLineBreaksInValues) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  TGridOut g = Query("winhost", "root\\cimv2",
                     "select Description, IPAddress from Win32_NetworkAdapterConfiguration");
  ASSERT_TRUE(g.ok) << g.error;
  ASSERT_EQ(g.cols, 2);
  EXPECT_EQ(g.values[1], "10.0.0.5 | fe80::1 | 10.0.0.6");
  EXPECT_EQ(g.values[3], "array[0..4]");

  const std::string q = "select Message from Win32_NTLogEvent where RecordNumber = 77";
  g = Query("winhost", "root\\cimv2", q);
  ASSERT_EQ(g.values.size(), 1u);
  EXPECT_EQ(g.values[0], "Service started.#13#10All good.");
  g = Query("winhost", "root\\cimv2", q, true);
  EXPECT_EQ(g.values[0], "Service started.\r\nAll good.");
}

TEST(ZtWmi, TextValuesReachTheGridInTheChosenCodePage) {
  auto scope = TWmiFixtureScope::Text(R"({"hosts":{"h":{"namespaces":{"root\\cimv2":{
      "classes":{"C":{"instances":[{"T":"Привет"}]}}}}}}})");
  TGridOut g = Query("h", "root\\cimv2", "select T from C", false, 1251);
  ASSERT_EQ(g.values.size(), 1u);
  EXPECT_EQ(g.values[0], "\xCF\xF0\xE8\xE2\xE5\xF2");
}

TEST(ZtWmi, ArchitectureSuffixBecomesNamedValuesOnlyInLowerCase) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  Query("winhost", "root\\cimv2[:x64]", "select nothing from Empty");
  Query("winhost", "root\\cimv2[:x32]", "select nothing from Empty");
  TGridOut upper = Query("winhost", "root\\cimv2[:X64]", "select nothing from Empty");
  auto conns = scope.Backend().Connections();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[0].FNameSpace, "root\\cimv2");
  EXPECT_EQ(conns[0].FArchitecture, 64);
  EXPECT_EQ(conns[1].FArchitecture, 32);
  EXPECT_EQ(conns[2].FNameSpace, "root\\cimv2[:X64]");
  EXPECT_EQ(conns[2].FArchitecture, 0);
  EXPECT_FALSE(upper.ok);
  EXPECT_EQ(upper.error, "Error: Invalid namespace");
  EXPECT_EQ(conns[0].FFlags, 128);
}

TEST(ZtWmi, FailuresBecomeErrorTexts) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  struct {
    const char* host;
    const char* query;
    const char* error;
  } cases[] = {
      {"winhost", "select * from Win32_Nothing", "Error: Invalid class"},
      {"winhost", "select * from Win32_Process WHERE", "Error: Invalid query"},
      {"winhost", "select * from Broken", "Error: Access denied "},
      {"deniedhost", "select * from Win32_Process", "Error: Access is denied. "},
      {"otherhost", "select * from Win32_Process", "Error: The RPC server is unavailable."},
  };
  for (const auto& c : cases) {
    TGridOut g = Query(c.host, "root\\cimv2", c.query);
    EXPECT_FALSE(g.ok) << c.query;
    EXPECT_EQ(g.error, c.error) << c.query;
  }
}

TEST(ZtWmi, OtherHostsAreRefusedWithoutARemoteBackend) {
  SetRemoteWmiBackend(nullptr);
  TGridOut g = Query("winhost", "root\\cimv2", "select * from Win32_Process");
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.error, "Error: Remote WMI is not available on this platform");
}

TEST(ZtWmi, GetPropertyOfOneOrAllObjects) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  const std::string cond = "WHERE StartMode = \"Auto\" AND State <> \"Running\"";
  std::string text;
  EXPECT_TRUE(WmiGetProperty("winhost", "root\\cimv2", "", "", "Win32_Service", "Name", cond, true,
                             0, text));
  EXPECT_EQ(text, "Spooler\r\nW32Time\r\nwuauserv");
  EXPECT_TRUE(WmiGetProperty("winhost", "root\\cimv2", "", "", "Win32_Service", "Name", cond,
                             false, 0, text));
  EXPECT_EQ(text, "Spooler");
  EXPECT_FALSE(WmiGetProperty("winhost", "root\\cimv2", "", "", "Win32_Service", "Name",
                              "WHERE State = \"Paused\"", true, 0, text));
  EXPECT_EQ(text, "not found");
  EXPECT_FALSE(WmiGetProperty("winhost", "root\\cimv2", "", "", "Win32_Nothing", "Name", "", true,
                              0, text));
  EXPECT_EQ(text, "Error: Invalid class");
}

TEST(ZtWmi, ArrayPropertyOfEveryInstance) {
  auto scope = TWmiFixtureScope::File("winhost.json");
  OleArr values;
  std::string error;
  ASSERT_TRUE(WmiGetArrayProperty("winhost", "root\\cimv2", "", "",
                                  "Win32_NetworkAdapterConfiguration", "IPAddress", values, error));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(WmiValueText(values[0], 0), "10.0.0.5 | fe80::1 | 10.0.0.6");
  // The name is compared exactly: a different case finds nothing and leaves the element empty.
  ASSERT_TRUE(WmiGetArrayProperty("winhost", "root\\cimv2", "", "",
                                  "Win32_NetworkAdapterConfiguration", "ipaddress", values, error));
  EXPECT_TRUE(std::holds_alternative<TVarEmpty>(values[0].V));
  EXPECT_FALSE(WmiGetArrayProperty("winhost", "root\\cimv2", "", "", "Nope", "X", values, error));
  EXPECT_EQ(error, "Error: Invalid class");
}

TEST(ZtWmi, CimDates) {
  auto date = [](int y, int m, int d, int h = 0, int n = 0, int s = 0) {
    TDateTime t = 0;
    EXPECT_TRUE(TryEncodeDateTime(y, m, d, h, n, s, 0, t));
    return t;
  };
  EXPECT_DOUBLE_EQ(CimDateToDateTime("20240229"), date(2024, 2, 29));
  EXPECT_NEAR(CimDateToDateTime("20240229134510"), date(2024, 2, 29, 13, 45, 10), 1e-9);
  EXPECT_DOUBLE_EQ(CimDateToDateTime("2024022913"), date(2024, 2, 29));
  // A full time stamp gives only its date.
  EXPECT_DOUBLE_EQ(CimDateToDateTime("20240229134510.000000+060"), date(2024, 2, 29));
  for (const char* bad : {"2024", "", "20230229", "2024ab01", "20241301"}) {
    EXPECT_THROW(CimDateToDateTime(bad), EOrvikError) << bad;
  }
  try {
    CimDateToDateTime("2024");
  } catch (const EOrvikError& e) {
    EXPECT_STREQ(e.what(), "invalid date");
  }
}

TEST(ZtWmi, EmptyHostAndNamespaceTakeTheirDefaults) {
  TWMI wmi;
  EXPECT_EQ(wmi.Host(), ".");
  EXPECT_EQ(wmi.NameSpace(), "root\\cimv2");
  EXPECT_EQ(wmi.FCodePage, 1250);
  wmi.SetHost("srv");
  wmi.SetHost("");
  wmi.SetNameSpace("root\\wmi");
  wmi.SetNameSpace("");
  EXPECT_EQ(wmi.Host(), ".");
  EXPECT_EQ(wmi.NameSpace(), "root\\cimv2");
}

}  // namespace
}  // namespace orvik
