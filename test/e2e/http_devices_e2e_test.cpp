// Sensor units end to end: "TEST-TempMon" and "GetTempProbes" through the active agent against
// nginx serving one unit per port (a "/temp" unit, an XML unit, a unit with a 1 GB page) and a
// port where nothing listens.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/active_agent_test.h"
#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One nginx for the whole binary, with a server block per unit.
class SensorUnits : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("sensor-e2e-nginx");
    const std::string d = dir_->Path();
    std::string sites;
    auto site = [&](const char* name, int& port) {
      port = test::FreeLoopbackPort(SOCK_STREAM);
      std::filesystem::create_directories(d + "/" + name);
      std::filesystem::permissions(d + "/" + name, std::filesystem::perms::all);
      sites += "server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/" + name +
               "; }\n";
    };
    site("unit0", temp);
    site("unit4", xml);
    site("huge", huge);
    WriteFile(d + "/unit0/temp", "Inlet|21.5|Outlet|-99.9");
    WriteFile(d + "/unit4/xmlconfig",
              "<Model>Senturion</Model><Group id=\"2\"><Probe id=\"1\" type=\"Temperature\" "
              "n=\"a\"><name>Rack top</name><Units>DC</Units></Probe></Group>");
    WriteFile(d + "/unit4/xmldata", "<Group id=\"2\"><Probe id=\"1\"><Value>25.0</Value></Probe>");
    WriteFile(d + "/huge/temp", "A|1|");
    std::filesystem::resize_file(d + "/huge/temp", 1ull << 30);  // sparse
    WriteFile(d + "/sites/units.conf", sites);
    std::string out;
    int rc = test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "start", d,
                               std::to_string(test::FreeLoopbackPort(SOCK_STREAM)),
                               std::to_string(test::FreeLoopbackPort(SOCK_STREAM))},
                              30s, &out);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", huge, 10s));
  }
  void TearDown() override {
    test::RunProgram({std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/nginx", "stop", dir_->Path()},
                     30s, nullptr);
    dir_.reset();
  }
  static int temp, xml, huge;

 private:
  std::unique_ptr<test::TempDir> dir_;
};
int SensorUnits::temp = 0;
int SensorUnits::xml = 0;
int SensorUnits::huge = 0;
const auto* const kUnits = ::testing::AddGlobalTestEnvironment(new SensorUnits);

std::string Unit(int port, int probe, int kind, const std::string& name = "") {
  return "127.0.0.1\n" + std::to_string(port) + "\n20000\n" + std::to_string(probe) + "\n" +
         std::to_string(kind) + "\n" + name + "\n";
}

class HttpDevicesE2E : public test::ActiveAgentTest {};

TEST_F(HttpDevicesE2E, SensorUnitsThroughTheActiveAgent) {
  StartAgent("sensor-agent", "sensor-Pass1", "[Proxy]\r\nAccessMethod=1\r\n");

  // Kind 0: all probes (the below-range marker flags and is left out) and the second probe,
  // whose value ends the page without a final "|".
  EXPECT_EQ(RunTest(1, "TEST-TempMon", Unit(SensorUnits::temp, 0, 0)),
            "200\n7\n21.5\n21.5\n\n1\n0")
      << agent.ReadLog();
  EXPECT_EQ(RunTest(2, "TEST-TempMon", Unit(SensorUnits::temp, 2, 0)),
            "200\n7\n-99.9\n-99.9\nOutlet\n1\n0");
  // Kind 4 probe in Celsius, reported in Fahrenheit.
  EXPECT_EQ(RunTest(3, "TEST-TempMon", Unit(SensorUnits::xml, 1, 4, "2:1:Rack top")),
            "200\n7\n77\n77\n2:1:Rack top\n0\n0");
  // A 1 GB page is refused as bad contents; a port without a server passes the fetch status
  // on (2: no connection).
  EXPECT_EQ(RunTest(4, "TEST-TempMon", Unit(SensorUnits::huge, 1, 0)), "200\n10\n0\n0\n\n0\n0");
  int closed = test::FreeLoopbackPort(SOCK_STREAM);
  EXPECT_EQ(RunTest(5, "TEST-TempMon", Unit(closed, 0, 0)), "200\n2\n0\n0\n\n0\n0");

  // The list query finds the model: "/config" and "/temp" are missing on the XML unit.
  auto list = [&](int id, int port) {
    std::string prefix = "GUISReply\n" + std::to_string(id) + "\n" + std::to_string(id + 1) + "\n";
    std::string reply = Exchange("guisrequest\n" + std::to_string(id) + "\n" +
                                     std::to_string(id + 1) + "\nGetTempProbes\n127.0.0.1\n" +
                                     std::to_string(port) + "\n20000\n5\n",
                                 prefix);
    if (reply.rfind(prefix, 0) != 0) return reply;
    reply.erase(0, prefix.size());
    while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.pop_back();
    return reply;  // without the link's line ending
  };
  EXPECT_EQ(list(10, SensorUnits::temp), "200\n7\nInlet%0D%0AOutlet%0D%0A\n0");
  EXPECT_EQ(list(20, SensorUnits::xml), "200\n7\n2:1:Rack top%0D%0A\n4");
}

}  // namespace
}  // namespace orvik
