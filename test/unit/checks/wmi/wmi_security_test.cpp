#include <gtest/gtest.h>

#include <cmath>

#include "checks/wmi/wmi_inventory.h"
#include "common/text.h"
#include "platform/registry.h"
#include "wmi_test_util.h"

namespace orvik {
namespace {

using test::TWmiFixtureScope;

// A host "av" with one class in one namespace, its instances given as JSON.
TWmiFixtureScope OneClass(const std::string& ns, const std::string& cls,
                          const std::string& instances) {
  return TWmiFixtureScope::Text(R"({"hosts":{"av":{"namespaces":{")" + ns + R"(":{"classes":{")" +
                                cls + R"(":{"instances":[)" + instances + "]}}}}}}}");
}

// "M/D/YYYY" of today plus some days.
std::string DayText(int offset, const char* format = "%d/%d/%d") {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(std::floor(NowLocal()) + offset, y, m, d, h, n, s, ms);
  char buf[32];
  std::snprintf(buf, sizeof buf, format, m, d, y);
  return buf;
}

std::string CimDay(int offset) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(std::floor(NowLocal()) + offset, y, m, d, h, n, s, ms);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d000000.000000+000", y, m, d);
  return buf;
}

TEST(WmiSecurity, SecurityCenterProductStates) {
  struct {
    const char* antivirus;
    bool ok, noEnabled, outOfDate;
    const char* name;
    const char* error;
  } cases[] = {
      {R"({"displayName":"A","productState":266240})", true, false, false, "A", ""},
      {R"({"displayName":"A","productState":266240},{"displayName":"B","productState":266256})",
       true, false, true, "B", ""},
      {R"({"displayName":"A","productState":262144},{"displayName":"B","productState":262144})",
       true, true, false, "A", ""},
      {R"({"displayName":"A","productState":"x"})", false, true, false, "", "Invalid state x"},
      {"", false, false, false, "", "Antivirus data not available"},
  };
  for (const auto& c : cases) {
    auto scope = OneClass("root\\\\SecurityCenter2", "AntivirusProduct", c.antivirus);
    bool noEnabled = false, outOfDate = false;
    std::string name, error;
    EXPECT_EQ(SecurityCenterProductStatus("av", "", "", noEnabled, outOfDate, name, error), c.ok)
        << c.antivirus;
    EXPECT_EQ(noEnabled, c.noEnabled) << c.antivirus;
    EXPECT_EQ(outOfDate, c.outOfDate) << c.antivirus;
    EXPECT_EQ(name, c.name) << c.antivirus;
    EXPECT_EQ(error, c.error) << c.antivirus;
  }
  // Without Security Center.
  auto scope = OneClass("root\\\\SecurityCenter2", "Other", "");
  bool a, b;
  std::string name, error;
  EXPECT_FALSE(SecurityCenterProductStatus("av", "", "", a, b, name, error));
  EXPECT_EQ(error, "Data not available");
}

TEST(WmiSecurity, AntispywareIsReadWhenTheAntivirusIsCurrent) {
  auto scope = TWmiFixtureScope::Text(R"({"hosts":{"av":{"namespaces":{"root\\SecurityCenter2":{
      "classes":{"AntivirusProduct":{"instances":[{"displayName":"AV","productState":266240}]},
                 "AntiSpywareProduct":{"instances":[{"displayName":"Spy","productState":266256}]}}}}}}})");
  bool noEnabled = true, outOfDate = false;
  std::string name, error;
  ASSERT_TRUE(SecurityCenterProductStatus("av", "", "", noEnabled, outOfDate, name, error));
  EXPECT_FALSE(noEnabled);
  EXPECT_TRUE(outOfDate);
  EXPECT_EQ(name, "Spy");
}

TEST(WmiSecurity, DefenderBits) {
  struct {
    const char* row;
    bool ok;
    const char* state;
    int32_t age;
  } cases[] = {
      {R"({"AntispywareSignatureAge":1,"AntivirusSignatureAge":3,"NISSignatureAge":2,"ComputerState":18})",
       true, "Critical failure", 3},
      {R"({"AntispywareSignatureAge":0,"AntivirusSignatureAge":0,"NISSignatureAge":0,"ComputerState":6})",
       true, "Pending manual steps", 0},
      {R"({"AntispywareSignatureAge":0,"AntivirusSignatureAge":0,"NISSignatureAge":0,"ComputerState":0,
          "IoavProtectionEnabled":false,"OnAccessProtectionEnabled":false,"RealTimeProtectionEnabled":false})",
       true, "Real time protection disabled", 0},
      {R"({"AntispywareSignatureAge":0,"AntivirusSignatureAge":0,"NISSignatureAge":0,"ComputerState":2,
          "IoavProtectionEnabled":false,"OnAccessProtectionEnabled":true,"RealTimeProtectionEnabled":false})",
       true, "Pending reboot", 0},
      {R"({"AntispywareSignatureAge":"x","AntivirusSignatureAge":0,"NISSignatureAge":0,"ComputerState":0})",
       false, "Invalid SignatureAge value", 0},
      {R"({"AntispywareSignatureAge":0,"AntivirusSignatureAge":0,"ComputerState":0})", false,
       "invalid WMI results", 0},
  };
  for (const auto& c : cases) {
    auto scope = OneClass("Root\\\\Microsoft\\\\Windows\\\\Defender", "MSFT_MpComputerStatus", c.row);
    std::string state, error;
    int32_t age = -5;
    bool ok = DefenderStatus("av", "", "", state, age, error);
    EXPECT_EQ(ok, c.ok) << c.row;
    EXPECT_EQ(ok ? state : error, c.state) << c.row;
    if (ok) {
      EXPECT_EQ(age, c.age) << c.row;
    }
  }
}

TEST(WmiSecurity, KasperskyDatabaseAndLicence) {
  struct {
    std::string bases;
    const char* connection;
    bool ok;
    int32_t age;
    const char* error;
  } cases[] = {
      {DayText(-3) + " 10:00:00", "Success", true, 3, ""},
      {DayText(1) + " 10:00:00", "Success", true, 0, ""},  // tomorrow
      {DayText(2) + " 10:00:00", "Success", false, 0, "Invalid KAV data"},
      {"Not installed", "Success", true, -1, ""},
      {"31/31/2020", "Success", false, 0, "Invalid KAV data"},
      {DayText(0), "NoConnection", false, 0, "KAV connection NoConnection"},
  };
  for (const auto& c : cases) {
    auto scope = OneClass("Root\\\\Kaspersky\\\\Security", "KasperskySecurity_ProductInfo",
                          R"({"AVBasesDateTime":")" + c.bases + R"(","ConnectionState":")" +
                              c.connection +
                              R"(","IsLicenseInstalled":"True","LicenseDaysLeft":"120","ProductVersion":"11.0"})");
    std::string version, error;
    int32_t age = -9, days = -9;
    bool ok = KasperskyStatus("av", "", "", version, age, days, error);
    EXPECT_EQ(ok, c.ok) << c.bases;
    EXPECT_EQ(error, c.error) << c.bases;
    if (ok) {
      EXPECT_EQ(age, c.age) << c.bases;
      EXPECT_EQ(days, 120);
      EXPECT_EQ(version, "11.0");
    }
  }
}

TEST(WmiSecurity, EsetStatusDatesAndLicence) {
  struct {
    std::string update, dbVersion, licence, code;
    bool ok;
    const char* status;
    int32_t age, days;
  } cases[] = {
      {CimDay(-2), "25000", CimDay(30), "2", true, "Update failed", 2, 30},
      {"", "25000 (" + CimDay(-4).substr(0, 8) + ")", CimDay(-7), "0", true, "", 4, 0},
      {"", "25000", "", "0", true, "database update time missed", -1, -1},
      {"2024xx01", "1", "", "0", false, "Invalid AV base date: 2024xx01", 0, 0},
      {CimDay(0), "1", "bad", "0", false, "Invalid license expiration date: bad", 0, 0},
  };
  for (const auto& c : cases) {
    auto scope = OneClass(
        "Root\\\\ESET", "ESET_Product",
        R"({"Version":"9.1","VirusDBVersion":")" + c.dbVersion + R"(","VirusDBLastUpdate":")" +
            c.update + R"(","LicenseExpiration":")" + c.licence +
            R"(","KernelRunning":true,"StatusCode":")" + c.code +
            R"(","StatusText":"Update failed"})");
    std::string version, status, error;
    int32_t age = -9, days = -9;
    bool ok = EsetStatus("av", "", "", version, status, age, days, error);
    EXPECT_EQ(ok, c.ok) << c.update << " " << c.dbVersion;
    EXPECT_EQ(ok ? status : error, c.status) << c.update << " " << c.dbVersion;
    if (ok) {
      EXPECT_EQ(age, c.age) << c.update << " " << c.dbVersion;
      EXPECT_EQ(days, c.days) << c.update << " " << c.dbVersion;
    }
  }
}

TEST(WmiSecurity, UpdatesFiltersAndRebootKeys) {
  auto scope = OneClass("root\\\\cimv2", "Win32_QuickFixEngineering",
                        R"({"Description":"Security Update","HotFixID":"KB1","InstalledOn":"9/5/2023"},
                           {"Description":"Update","HotFixID":"KB2","InstalledOn":"10/1/2023"},
                           {"Description":"Hotfix","HotFixID":"KB3","InstalledOn":"8/1/2023"},
                           {"Description":"Update","HotFixID":"KB4","InstalledOn":"10/1/2023"})");
  struct {
    uint8_t filter;
    bool ok;
    const char* text;
  } cases[] = {
      {0, true, "KB2"},  // the first of two equal dates stays
      {1, true, "KB1"},
      {2, true, "KB3"},
      {3, false, "unknown filter mode"},
  };
  for (const auto& c : cases) {
    std::string id, error;
    TDateTime date = 0;
    bool ok = WindowsUpdatesStatus("av", "", "", c.filter, id, date, error);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(ok ? id : error, c.text);
  }

  // A fake registry with the first reboot key: the reader stops before any query.
  std::vector<std::string> asked;
  SetRegistryKeyProbe([&](const std::string& host, uint32_t root, const std::string& path,
                          bool view64, std::string& error) {
    asked.push_back(host + "|" + std::to_string(root) + "|" + path + (view64 ? "|64" : "|32"));
    error.clear();
    return path.find("RebootPending") != std::string::npos;
  });
  size_t before = scope.Backend().Queries().size();
  std::string id, error;
  TDateTime date = 0;
  EXPECT_FALSE(WindowsUpdatesStatus("av", "", "", 0, id, date, error));
  EXPECT_EQ(error, "Reboot pending");
  EXPECT_EQ(scope.Backend().Queries().size(), before);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            "av|2147483650|Software\\Microsoft\\Windows\\CurrentVersion\\Component Based "
            "Servicing\\RebootPending|64");

  // The second key is asked when the first is absent; a registry error skips it.
  asked.clear();
  SetRegistryKeyProbe([&](const std::string&, uint32_t, const std::string& path, bool,
                          std::string& error) {
    asked.push_back(path);
    error = "Cannot connect to av";
    return false;
  });
  EXPECT_TRUE(WindowsUpdatesStatus("av", "", "", 0, id, date, error));
  EXPECT_EQ(asked.size(), 1u);
  SetRegistryKeyProbe(nullptr);

  // Without a fake, other machines' registries cannot be reached and the reader goes on.
  EXPECT_TRUE(WindowsUpdatesStatus("av", "", "", 0, id, date, error));
}

// A registry store holding one key.
class TOneKeyStore final : public platform::TRegistryStore {
 public:
  explicit TOneKeyStore(std::string path) : FPath(std::move(path)) {}
  bool KeyExists(platform::THKey root, const std::string& path) const override {
    return root == platform::THKey::LocalMachine && SameTextAscii(path, FPath);
  }
  std::optional<platform::TRegValue> ReadValue(platform::THKey, const std::string&,
                                               const std::string&) const override {
    return std::nullopt;
  }

 private:
  std::string FPath;
};

TEST(WmiSecurity, RebootKeysOfThisMachineComeFromTheRegistryLayer) {
  platform::SetRegistryStore(std::make_shared<TOneKeyStore>(
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired"));
  std::string id, error;
  TDateTime date = 0;
  EXPECT_FALSE(WindowsUpdatesStatus("localhost", "", "", 0, id, date, error));
  EXPECT_EQ(error, "Reboot pending");
  platform::SetRegistryStore(nullptr);
  // Without the key the reader goes on to the update list, which this machine does not have.
  EXPECT_FALSE(WindowsUpdatesStatus("localhost", "", "", 0, id, date, error));
  EXPECT_EQ(error, "Error: Invalid class");
}

TEST(WmiSecurity, AnUpdateWithoutADateFailsTheReader) {
  auto scope = OneClass("root\\\\cimv2", "Win32_QuickFixEngineering",
                        R"({"Description":"Update","HotFixID":"KB1","InstalledOn":""})");
  std::string id, error;
  TDateTime date = 0;
  EXPECT_FALSE(WindowsUpdatesStatus("av", "", "", 0, id, date, error));
  EXPECT_EQ(error, "Invalid date ");
}

}  // namespace
}  // namespace orvik
