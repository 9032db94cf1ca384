// Sensor units end to end: "TEST-TempMon" and "GetTempProbes" through the active agent against
// nginx serving one unit per port (a unit of each model kind 0 to 4, a unit with a 1 GB page),
// a port where nothing listens and a server that accepts and never answers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/active_agent_test.h"
#include "support/nginx_conf.h"
#include "support/proc.h"
#include "support/tcp_script.h"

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
    auto site = [&](const std::string& name, int& port) {
      port = test::FreeLoopbackPort(SOCK_STREAM);
      std::filesystem::create_directories(d + "/" + name);
      sites += "server { listen 127.0.0.1:" + std::to_string(port) + "; root " +
               test::NginxString(d + "/" + name) + "; }\n";
    };
    for (int kind = 0; kind < 5; ++kind) site("unit" + std::to_string(kind), unit[kind]);
    site("huge", huge);
    WriteFile(d + "/unit0/temp", "Inlet|21.5|Outlet|-99.9");
    // Kind 1: probes listed by "/config" in groups of eight fields, values in "/data" (Celsius,
    // the third probe below range).
    WriteFile(d + "/unit1/config", "0|1|Model EM1|3|4|g|Room|T|Inlet|H|Humidity|T|Outlet|");
    WriteFile(d + "/unit1/data", "C|23.5|a|b|30.0|c|d|-999.9|e");
    // Kinds 2 and 3: a model named in "/config", pairs in "/temp" with the kinds' own markers.
    WriteFile(d + "/unit2/config", "0|1|Model CM16|");
    WriteFile(d + "/unit2/temp", "Rack|9999.9|Door|19.5|");
    WriteFile(d + "/unit3/config", "0|1|Model U16|");
    WriteFile(d + "/unit3/temp", "A|18|B|-999.9|C|22.5");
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
  static std::array<int, 5> unit;  // port of the unit of each model kind
  static int huge;

 private:
  std::unique_ptr<test::TempDir> dir_;
};
std::array<int, 5> SensorUnits::unit{};
int SensorUnits::huge = 0;
const auto* const kUnits = ::testing::AddGlobalTestEnvironment(new SensorUnits);

std::string Unit(int port, int probe, int kind, const std::string& name = "",
                 int timeoutMs = 20000) {
  return "127.0.0.1\n" + std::to_string(port) + "\n" + std::to_string(timeoutMs) + "\n" +
         std::to_string(probe) + "\n" + std::to_string(kind) + "\n" + name + "\n";
}

class HttpDevicesE2E : public test::ActiveAgentTest {};

TEST_F(HttpDevicesE2E, SensorUnitsThroughTheActiveAgent) {
  StartAgent("sensor-agent", "sensor-Pass1", "[Proxy]\r\nAccessMethod=1\r\n");
  const auto& unit = SensorUnits::unit;
  const test::ClosedLoopbackPort closedPort(SOCK_STREAM);
  const int closed = closedPort.Port();
  // reply: 200, status, low, high, name, low flag, high flag
  const struct {
    const char* what;
    int port, probe, kind;
    std::string name;
    const char* reply;
  } cases[] = {
      {"kind 0, all probes: the below-range marker flags and is left out", unit[0], 0, 0, "",
       "200\n7\n21.5\n21.5\n\n1\n0"},
      {"kind 0, a last value without a final bar", unit[0], 2, 0, "",
       "200\n7\n-99.9\n-99.9\nOutlet\n1\n0"},
      {"kind 1, Celsius probe reported in Fahrenheit", unit[1], 1, 1, "",
       "200\n7\n74.3\n74.3\n\n0\n0"},
      {"kind 1, all probes converted, the marker flags", unit[1], 0, 1, "",
       "200\n7\n74.3\n86\n\n1\n0"},
      {"kind 1, a probe below range", unit[1], 3, 1, "", "200\n7\n-999.9\n-999.9\n\n1\n0"},
      {"kind 1 on a unit without /data: nginx's not found page", unit[0], 1, 1, "",
       "200\n8\n0\n0\n\n0\n0"},
      {"kind 2, a probe above range", unit[2], 1, 2, "", "200\n7\n9999.9\n9999.9\nRack\n0\n1"},
      {"kind 2, all probes", unit[2], 0, 2, "", "200\n7\n19.5\n19.5\n\n0\n1"},
      {"kind 3, the last probe", unit[3], 3, 3, "", "200\n7\n22.5\n22.5\nC\n0\n0"},
      {"kind 3, all probes", unit[3], 0, 3, "", "200\n7\n18\n22.5\n\n1\n0"},
      {"kind 4, Celsius probe reported in Fahrenheit", unit[4], 1, 4, "2:1:Rack top",
       "200\n7\n77\n77\n2:1:Rack top\n0\n0"},
      {"a 1 GB page is refused as bad contents", SensorUnits::huge, 1, 0, "",
       "200\n10\n0\n0\n\n0\n0"},
      {"no server: the fetch status (2, no connection) passes on", closed, 0, 0, "",
       "200\n2\n0\n0\n\n0\n0"},
  };
  int request = 0;
  for (const auto& c : cases)
    EXPECT_EQ(RunTest(++request, "TEST-TempMon", Unit(c.port, c.probe, c.kind, c.name)), c.reply)
        << c.what << '\n'
        << agent.ReadLog();

  // A server that takes the connection and never answers ends the reading at the request's
  // time-out, not at the link's.
  test::TcpScript silent([](const std::string&) { return test::TcpScript::Answer{}; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTest(++request, "TEST-TempMon", Unit(silent.Port(), 0, 0, "", 1500)),
            "200\n2\n0\n0\n\n0\n0");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);  // the time-out ended it, not a refusal
  EXPECT_LT(took, 4s);

  // The list query finds the model from the pages each unit has.
  auto list = [&](int id, int port) {
    std::string prefix = "GUISReply\n" + std::to_string(id) + "\n" + std::to_string(id + 1) + "\n";
    std::string reply =
        Exchange("guisrequest\n" + std::to_string(id) + "\n" + std::to_string(id + 1) +
                     "\nGetTempProbes\n127.0.0.1\n" + std::to_string(port) + "\n20000\n5\n",
                 prefix);
    if (reply.rfind(prefix, 0) != 0) return reply;
    reply.erase(0, prefix.size());
    while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.pop_back();
    return reply;  // without the link's line ending
  };
  const std::pair<int, const char*> lists[] = {
      {unit[0], "200\n7\nInlet%0D%0AOutlet%0D%0A\n0"},  // no /config: found through /temp
      {unit[1], "200\n7\nRoom: Inlet%0D%0ARoom: Outlet%0D%0A\n1"},
      {unit[2], "200\n7\nRack%0D%0ADoor%0D%0A\n2"},
      {unit[3], "200\n7\nA%0D%0AB%0D%0AC%0D%0A\n3"},
      {unit[4], "200\n7\n2:1:Rack top%0D%0A\n4"},  // neither /config nor /temp
  };
  int listId = 100;
  for (const auto& [port, reply] : lists) {
    EXPECT_EQ(list(listId, port), reply) << port;
    listId += 10;
  }
}

}  // namespace
}  // namespace orvik
