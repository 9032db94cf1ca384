// iLO checks: status words, capacities, the reply scans over RIBCL texts, and the "TEST-ILO"
// handler against a scripted HTTPS controller that records what it was sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checks/devices/ilo.h"
#include "checks/net/tls_trust.h"
#include "checks/net/url_requests.h"
#include "common/url_text.h"
#include "core/settings.h"
#include "support/https_script.h"
#include "support/proc.h"
#include "support/tls_fixture.h"

namespace orvik {
namespace {

TEST(IloStatus, SeverityOfStatusWords) {
  const std::pair<const char*, int> cases[] = {
      {"OK", 0},           {"Ok", 0},
      {"ok", 0},           {"Fully Redundant", 0},
      {"N/A", 0},          {"Not Installed", 0},
      {"Good, In Use", 0}, {"Good", 0},
      {"Goodness", 1},     {"", 1},
      {"Unknown", 1},      {"Degraded (Rebuilding)", 2},
      {"Link Down", 3},    {"Degraded", 4},
      {"SMART Error", 4},  {"Failed", 5},
      {" OK", 1},  // whole word only: the controller's words come trimmed
  };
  for (const auto& [word, severity] : cases) EXPECT_EQ(IloStatusSeverity(word), severity) << word;
}

TEST(IloCapacity, TextsInMebibytes) {
  const std::pair<const char*, int64_t> cases[] = {
      {"279 GiB", 279 * 1024},
      {"300 GB", 300 * 1024},
      {"512 MB", 512},
      {"1.5 TB", 1572864},  // a fraction counts too
      {"1.25 GiB", 1280},
      {"2 EiB", int64_t{2} << 40},
      {"1,5 TB", 0},
      {"10 KB", 0},
      {"279 gib", 0},
      {"-5 GB", 0},
      {"abc GB", 0},
      {"99999999999999999999 MB", 0},
      {"", 0},
  };
  for (const auto& [text, mib] : cases) EXPECT_EQ(ParseCapacityText(text), mib) << text;
}

// ---- RIBCL reply texts

std::string Doc(const std::string& inner, const std::string& message = "No error") {
  return "<?xml version=\"1.0\"?>\r\n<RIBCL VERSION=\"2.23\">\r\n<RESPONSE\r\n    "
         "STATUS=\"0x0000\"\r\n    MESSAGE='" +
         message + "'\r\n     />\r\n" + inner + "</RIBCL>\r\n";
}
std::string Health(const std::string& items) {
  return Doc("<GET_EMBEDDED_HEALTH_DATA>\r\n<HEALTH_AT_A_GLANCE>\r\n" + items +
             "</HEALTH_AT_A_GLANCE>\r\n</GET_EMBEDDED_HEALTH_DATA>\r\n");
}
std::string Temp(const std::string& label, const std::string& location, const std::string& status,
                 const std::string& reading, const std::string& critical) {
  return "<TEMP>\r\n  <LABEL VALUE = \"" + label + "\"/>\r\n  <LOCATION VALUE = \"" + location +
         "\"/>\r\n  <STATUS VALUE = \"" + status + "\"/>\r\n  <CURRENTREADING VALUE = \"" +
         reading + "\" UNIT=\"Celsius\"/>\r\n  <CRITICAL VALUE = \"" + critical +
         "\" UNIT=\"Celsius\"/>\r\n</TEMP>\r\n";
}
std::string Temps(const std::string& blocks) {
  return Doc("<GET_EMBEDDED_HEALTH_DATA>\r\n<TEMPERATURE>\r\n" + blocks +
             "</TEMPERATURE>\r\n</GET_EMBEDDED_HEALTH_DATA>\r\n");
}
std::string Fan(const std::string& label, const std::string& status, const std::string& speed) {
  return "<FAN><ZONE VALUE = \"System\"/><LABEL VALUE = \"" + label + "\"/><STATUS VALUE = \"" +
         status + "\"/><SPEED VALUE = \"" + speed + "\" UNIT=\"Percentage\"/></FAN>";
}

const std::string kHealthPage = Health(
    "<BIOS_HARDWARE STATUS= \"OK\"/>\r\n<FANS STATUS= \"OK\"/>\r\n"
    "<FANS REDUNDANCY= \"Fully Redundant\"/>\r\n<POWER_SUPPLIES STATUS= \"Good, In Use\"/>\r\n"
    "<NETWORK STATUS= \"Link Down\"/>\r\n<STORAGE STATUS= \"OK\"/>\r\n");
const std::string kTempBlocks = Temp("01-Inlet Ambient", "Ambient", "OK", "30", "40") +
                                Temp("02-CPU 1", "CPU", "OK", "60", "90") +
                                Temp("03-P1 DIMM", "Memory", "Not Installed", "N/A", "N/A");
const std::string kPowerPage = Doc(
    "<GET_EMBEDDED_HEALTH_DATA><POWER_SUPPLIES><POWER_SUPPLY_SUMMARY>"
    "<PRESENT_POWER_READING VALUE = \"105 Watts\"/><AVERAGE_POWER_READING VALUE = \"98 Watts\"/>"
    "<POWER_MANAGEMENT_CONTROLLER_FIRMWARE_VERSION VALUE = \"1.0.9\"/>"
    "<POWER_SYSTEM_REDUNDANCY VALUE = \"Redundant\"/><HIGH_EFFICIENCY_MODE VALUE = \"Balanced\"/>"
    "</POWER_SUPPLY_SUMMARY>"
    "<SUPPLY><LABEL VALUE = \"Power Supply 1\"/><STATUS VALUE = \"Good, In Use\"/></SUPPLY>"
    "<SUPPLY><LABEL VALUE = \"Power Supply 2\"/><STATUS VALUE = \"Failed\"/></SUPPLY>"
    "</POWER_SUPPLIES></GET_EMBEDDED_HEALTH_DATA>");
const std::string kStoragePage =
    Doc("<GET_EMBEDDED_HEALTH_DATA><STORAGE><CONTROLLER>"
        "<LABEL VALUE = \"Controller on System Board\"/><STATUS VALUE = \"OK\"/>"
        "<CAPACITY VALUE = \"1 GiB\"/>"  // before any drive: counts for neither total
        "<LOGICAL_DRIVE><LABEL VALUE = \"01\"/><STATUS VALUE = \"OK\"/>"
        "<CAPACITY VALUE = \"279 GiB\"/></LOGICAL_DRIVE>"
        "<PHYSICAL_DRIVE><LABEL VALUE = \"Port 1I Bay 1\"/><STATUS VALUE = \"OK\"/>"
        "<CAPACITY VALUE = \"1.5 TB\"/></PHYSICAL_DRIVE>"
        "<PHYSICAL_DRIVE><LABEL VALUE = \"Port 1I Bay 2\"/><STATUS VALUE = \"Failed\"/>"
        "<CAPACITY VALUE = \"300 GB\"/></PHYSICAL_DRIVE>"
        "<DISCOVERY_STATUS><STATUS VALUE = \"Discovery Complete\"/></DISCOVERY_STATUS>"
        "</CONTROLLER></STORAGE></GET_EMBEDDED_HEALTH_DATA>");

TEST(IloScan, HealthItems) {
  struct Case {
    std::string page;
    bool ignoreLinkDown;
    std::string worst, all;
  } cases[] = {
      {kHealthPage, false, "NETWORK: Link Down",
       "BIOS HARDWARE: OK\r\nFANS: OK\r\nFANS: Fully Redundant\r\nPOWER SUPPLIES: Good, In "
       "Use\r\nNETWORK: Link Down\r\nSTORAGE: OK"},
      {kHealthPage, true, "", ""},
      // Two quoted attributes: the value runs from the first quote to the last and matches no
      // status word.
      {Health("<FANS STATUS=\"OK\" REDUNDANCY=\"Redundant\"/><TEMPERATURE STATUS= \"Failed\"/>"
              "<MEMORY STATUS= \"Failed\"/>"),
       false, "TEMPERATURE: Failed, MEMORY: Failed", ""},
      {Health("<FANS STATUS=\"OK\" REDUNDANCY=\"Redundant\"/><CPU STATUS= \"Other\"/>"), false,
       "FANS: OK\" REDUNDANCY=\"Redundant, CPU: Other",
       "FANS: OK\" REDUNDANCY=\"Redundant\r\nCPU: Other"},
  };
  for (const auto& c : cases) {
    std::string all, worst, error;
    ASSERT_TRUE(IloHealthScan(c.page, c.ignoreLinkDown, all, worst, error)) << error;
    EXPECT_EQ(worst, c.worst);
    if (!c.all.empty()) {
      EXPECT_EQ(all, c.all);
    }
  }
  std::string all, worst, error;
  EXPECT_FALSE(IloHealthScan(Health("<NOVALUE/>"), false, all, worst, error));
  EXPECT_EQ(error, "Unknown data format");
}

TEST(IloScan, Temperatures) {
  struct Case {
    const char* what;
    std::string blocks, filter;
    bool ok;
    int32_t reading;
    std::string selected, problems, error;
  } cases[] = {
      {"ratio 0.75 wins over 0.67 with the lower reading", kTempBlocks, "", true, 30,
       "OK: 30C (limit:40) on 01-Inlet Ambient (Ambient)", "", ""},
      {"filter on the location", kTempBlocks, "cpu", true, 60,
       "OK: 60C (limit:90) on 02-CPU 1 (CPU)", "", ""},
      {"filter that matches nothing, in lower case", kTempBlocks, "Rear PSU", false, -275, "", "",
       "rear psu sensor not found"},
      {"a failed sensor without reading",
       Temp("01-PSU", "Power", "Failed", "N/A", "N/A") + kTempBlocks, "", false, -275, "", "",
       "Invalid temperarure value. Sensor \"01-PSU\" Status: Failed"},
      {"a problem after the selected sensor clears it",
       kTempBlocks + Temp("04-VR", "System", "Degraded", "70", "80") +
           Temp("05-VR", "System", "Degraded", "75", "80"),
       "", true, 75, "",
       "Degraded: 70C (limit:80) on 04-VR (System)\r\nDegraded: 75C (limit:80) on 05-VR (System)",
       ""},
      {"no sensor with a reading", Temp("03-P1 DIMM", "Memory", "not installed", "N/A", "N/A"), "",
       false, -275, "", "", "No temperature sensors data"},
  };
  for (const auto& c : cases) {
    int32_t reading = 0;
    std::string selected, problems, error;
    EXPECT_EQ(IloTemperaturesScan(Temps(c.blocks), c.filter, reading, selected, problems, error),
              c.ok)
        << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(reading, c.reading) << c.what;
    EXPECT_EQ(selected, c.selected) << c.what;
    EXPECT_EQ(problems, c.problems) << c.what;
  }
}

TEST(IloScan, PowerAndStorage) {
  bool redundant = false;
  int32_t reading = 0;
  std::string summary, problems, error;
  ASSERT_TRUE(IloPowerScan(kPowerPage, "AVERAGE_POWER_READING", redundant, reading, summary,
                           problems, error))
      << error;
  EXPECT_TRUE(redundant);
  EXPECT_EQ(reading, 98);
  EXPECT_EQ(summary, "105 Watts, 98 average, Redundant, Balanced");
  EXPECT_EQ(problems, "Power Supply 2 Failed");
  EXPECT_FALSE(IloPowerScan(Doc("<POWER_SUPPLIES></POWER_SUPPLIES>"), "", redundant, reading,
                            summary, problems, error));
  EXPECT_EQ(error, "No power supply info");

  int64_t logical = 0, physical = 0;
  ASSERT_TRUE(IloStorageScan(kStoragePage, logical, physical, problems, error)) << error;
  EXPECT_EQ(logical, 279 * 1024);
  EXPECT_EQ(physical, 1572864 + 300 * 1024);
  EXPECT_EQ(problems, "PHYSICAL_DRIVE \"Port 1I Bay 2\" Failed");
  EXPECT_FALSE(
      IloStorageScan(Doc("<DRIVES><BACKPLANE/></DRIVES>"), logical, physical, problems, error));
  EXPECT_EQ(error, "No storage status data");
}

TEST(IloScan, FailedFanWithoutSpeed) {
  int32_t speed = 0;
  std::string selected, problems, error;
  ASSERT_TRUE(IloFansScan(
      Doc("<FANS>" + Fan("Fan 1", "OK", "40") + Fan("Fan 2", "Failed", "N/A") + "</FANS>"), "",
      speed, selected, problems, error))
      << error;
  EXPECT_EQ(speed, 0);
  EXPECT_EQ(selected, "");
  EXPECT_EQ(problems, "Failed: Fan 2 (System), speed 0%");
}

// A reply of fifty thousand fan blocks: the last block still counts (its speed is the highest).
TEST(IloScan, LargeReplyKeepsItsLastBlock) {
  std::string blocks;
  for (int i = 0; i < 50000; ++i) blocks += Fan("Fan " + std::to_string(i), "OK", "10");
  blocks += Fan("Fan last", "OK", "55");
  int32_t speed = 0;
  std::string selected, problems, error;
  ASSERT_TRUE(
      IloFansScan(Doc("<FANS>" + blocks + "</FANS>"), "", speed, selected, problems, error));
  EXPECT_EQ(speed, 55);
  EXPECT_EQ(selected, "Fan last (System), speed 55%");
}

// ---- The handler against a scripted controller

class IloController : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ChangeAgentSettings([](TAgentSettings& s) { s.AccessMethod = 1; });
    pins_ = std::make_unique<test::TempDir>("ilo-pins");
    SetTlsPinFile(pins_->File("tlspins.txt"));
    server_ = std::make_unique<test::HttpsScript>([](const std::string& body) {
      std::lock_guard<std::mutex> g(lock_);
      if (next_) {
        test::HttpsScript::Answer a = *next_;
        next_.reset();
        return a;
      }
      test::HttpsScript::Answer a;
      for (const auto& [command, page] : pages_) {
        if (body.find(command) != std::string::npos) a.body = page;
      }
      return a;
    });
    ASSERT_TRUE(server_->Ok()) << server_->Error();
  }
  static void TearDownTestSuite() {
    server_.reset();
    SetTlsPinFile("");
    pins_.reset();
  }

  static void Next(test::HttpsScript::Answer a) {
    std::lock_guard<std::mutex> g(lock_);
    next_ = std::move(a);
  }
  static std::string Run(const std::string& mode, const std::string& option,
                         const std::string& user = "admin", const std::string& password = "pw",
                         const std::string& timeout = "20000", const std::string& hostText = "") {
    std::string reply;
    TTestHostRec host;
    HandleILO(reply,
              mode + "\n" + (hostText.empty() ? Host() : hostText) + "\n" + user + "\n" + password +
                  "\n" + timeout + "\n" + option + "\n",
              host);
    return reply;
  }
  static std::string Host() { return "127.0.0.1:" + std::to_string(server_->Port()); }

  static std::unique_ptr<test::TempDir> pins_;
  static std::unique_ptr<test::HttpsScript> server_;
  static std::mutex lock_;
  static std::optional<test::HttpsScript::Answer> next_;
  static const std::map<std::string, std::string> pages_;
};
std::unique_ptr<test::TempDir> IloController::pins_;
std::unique_ptr<test::HttpsScript> IloController::server_;
std::mutex IloController::lock_;
std::optional<test::HttpsScript::Answer> IloController::next_;
const std::map<std::string, std::string> IloController::pages_ = {
    {"<GET_ALL_HEALTH_STATUS/> </GET_EMBEDDED_HEALTH></SERVER_INFO>  ", kHealthPage},
    {"<GET_ALL_TEMPERATURES/>", Temps(kTempBlocks)},
    {"<GET_ALL_FANS/>",
     Doc("<FANS>" + Fan("Fan 1", "OK", "19") + Fan("Fan 2", "OK", "30") + "</FANS>")},
    {"<GET_ALL_POWER_SUPPLIES/>", kPowerPage},
    {"<GET_ALL_STORAGE/>", kStoragePage},
};

TEST_F(IloController, RequestBodiesWithEscapedLogin) {
  const std::string login =
      "<RIBCL VERSION=\"2.21\"><LOGIN USER_LOGIN=\"a&amp;d&lt;m&gt;&quot;in\" "
      "PASSWORD=\"p&apos;w&amp;&quot;/&gt;\">";
  const std::string tail =
      "<GET_ALL_HEALTH_STATUS/> </GET_EMBEDDED_HEALTH></SERVER_INFO> "
      "</LOGIN></RIBCL>";
  const std::string head = "<SERVER_INFO MODE=\"read\"> <GET_EMBEDDED_HEALTH> ";
  const std::string expected[] = {
      login + head +
          "<GET_ALL_HEALTH_STATUS/> </GET_EMBEDDED_HEALTH></SERVER_INFO>  "
          "</LOGIN></RIBCL>",
      login + head + "<GET_ALL_TEMPERATURES/> " + tail,
      login + head + "<GET_ALL_FANS/> " + tail,
      login + head + "<GET_ALL_POWER_SUPPLIES/> " + tail,
      login + head + "<GET_ALL_STORAGE/> " + tail,
  };
  for (int mode = 0; mode < 5; ++mode) {
    size_t before = server_->Bodies().size();
    std::string reply = Run(std::to_string(mode), "", "a&d<m>\"in", "p'w&\"/>");
    EXPECT_EQ(reply.substr(0, 4), "200\n") << reply;
    auto bodies = server_->Bodies();
    ASSERT_EQ(bodies.size(), before + 1);
    EXPECT_EQ(bodies.back(), expected[mode]) << mode;
  }
}

TEST_F(IloController, RepliesPerMode) {
  std::string health = Run("0", "");
  EXPECT_EQ(health.substr(0, health.rfind('\n', health.size() - 2) + 1),
            "200\nNETWORK: Link Down\nBIOS HARDWARE: OK%0D%0AFANS: OK%0D%0AFANS: Fully "
            "Redundant%0D%0APOWER SUPPLIES: Good, In Use%0D%0ANETWORK: Link Down%0D%0ASTORAGE: "
            "OK\n");
  EXPECT_EQ(Run("0", "1").substr(0, 5), "200\n\n");  // link down ignored
  EXPECT_EQ(Run("1", "CPU"), "200\n\nOK: 60C (limit:90) on 02-CPU 1 (CPU)\n60\n");
  EXPECT_EQ(Run("1", "Nothing"), "301\nnothing sensor not found");
  EXPECT_EQ(Run("2", "ANY"), "200\n\nFan 2 (System), speed 30%\n30\n");
  EXPECT_EQ(Run("2", "fan 1"), "200\n\nFan 1 (System), speed 19%\n19\n");
  EXPECT_EQ(Run("3", ""),
            "200\nPower Supply 2 Failed\n105 Watts, 98 average, Redundant, Balanced\n105\n1\n");
  // Mode 4 sends an empty second line; 279 GiB logical, 1.5 TB + 300 GB physical.
  EXPECT_EQ(Run("4", "ignored"),
            "200\nPHYSICAL_DRIVE \"Port 1I Bay 2\" Failed\n\n285696\n1880064\n");
}

TEST_F(IloController, ControllerMessagesAndBadReplies) {
  struct Case {
    const char* mode;
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"1", Doc("", "Login failed."), "301\nLogin failed."},
      {"0", Doc("") + Doc("", "User login name was not found") + Doc("", "Login failed."),
       "301\nUser login name was not found\r\nLogin failed."},
      {"1", Doc(""), "301\nCannot get temperature sensors data"},
      {"2", "<html><body><h1>Welcome</h1></body></html>", "301\nCannot get fan sensors data"},
      {"3", std::string("\x01\xff<<<>/>\0garbage", 17), "301\nCannot get power supply data"},
      {"0", "<HEALTH_AT_A_GLANCE>", "301\nCannot get server status data"},
      // A storage section padded beyond 16 MiB is not read.
      {"4",
       "<STORAGE><LOGICAL_DRIVE><STATUS VALUE = \"OK\"/>" + std::string(17u << 20, ' ') +
           "</STORAGE>",
       "301\nCannot get storage data"},
  };
  for (const auto& c : cases) {
    Next({c.body});
    EXPECT_EQ(Run(c.mode, ""), c.reply) << c.mode;
  }
  Next({"", 500});
  EXPECT_EQ(Run("1", ""), "301\nHTTP/1.1 500 Error");
}

TEST_F(IloController, NoAnswerEndsWithinTheTimeout) {
  test::HttpsScript::Answer silent;
  silent.silent = true;
  Next(silent);
  EXPECT_EQ(Run("2", "", "admin", "pw", "1500"), "301\n" + WinInetErrorText(12002));
}

TEST_F(IloController, LoginGoesOnlyToThePinnedCertificateAndAPlainHost) {
  ASSERT_EQ(Run("0", "").rfind("200\n", 0), 0u);  // pins the controller's certificate
  const size_t posted = server_->Bodies().size();
  // Texts that would send the login elsewhere or are no host.
  for (const std::string& bad :
       {"evil@" + Host(), Host() + "/x", Host() + "?", std::string("[::1"), Host() + ":1"}) {
    EXPECT_EQ(Run("0", "", "admin", "pw", "20000", bad), std::string("301\n") + kInvalidHostText)
        << bad;
  }
  // The controller now shows another certificate: the login is not posted.
  test::TempDir dir("ilo-cert");
  std::string cert, key, error;
  ASSERT_TRUE(test::MakeSelfSignedCert(dir, "/CN=controller.test", 30, cert, key, &error)) << error;
  ASSERT_TRUE(server_->UseCertificate(cert, key)) << server_->Error();
  EXPECT_EQ(Run("1", ""),
            "301\nCertificate of " + Host() + " differs from the one pinned in " + TlsPinFile());
  EXPECT_EQ(server_->Bodies().size(), posted);
  // Once the pin is removed, the new certificate is pinned at its first contact.
  std::filesystem::remove(TlsPinFile());
  EXPECT_EQ(Run("1", "").rfind("200\n", 0), 0u);
  EXPECT_EQ(server_->Bodies().size(), posted + 1);
}

TEST(IloHandler, ParameterErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"x\nhost\n", "501\nWrong test mode"},
      {"\nhost\n", "501\nWrong test mode"},
      {"5\nhost\n", "501\nUnknown test mode"},
      {"-1\nhost\n", "501\nUnknown test mode"},
  };
  for (const auto& [params, reply] : cases) {
    std::string out;
    TTestHostRec host;
    HandleILO(out, params, host);
    EXPECT_EQ(out, reply) << params;
  }
}

}  // namespace
}  // namespace orvik
