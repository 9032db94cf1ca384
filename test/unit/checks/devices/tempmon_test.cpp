// Sensor unit readings over page texts in place of the network.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "checks/devices/temp_monitor.h"

namespace orvik {
namespace {

// Pages by path; a missing path answers as a refused connection (status 4).
struct TPages {
  std::map<std::string, std::string> Pages;
  std::vector<std::string> Asked;
  TSensorFetch Fetch() {
    return [this](const std::string& url, int32_t, std::string& body) -> uint8_t {
      std::string path = url.substr(url.find('/', 7));
      Asked.push_back(path);
      auto it = Pages.find(path);
      if (it == Pages.end()) return 4;
      body = it->second;
      return 1;
    };
  }
};

struct TReply {
  std::vector<std::string> Lines;
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  for (;;) {
    size_t q = s.find('\n', p);
    out.push_back(s.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) return out;
    p = q + 1;
  }
}

std::vector<std::string> TempMon(TPages& pages, int probe, int kind, const std::string& name = "") {
  std::string reply;
  TTestHostRec host;
  HandleTempMonWith(reply, "127.0.0.1\n80\n1000\n" + std::to_string(probe) + "\n" +
                               std::to_string(kind) + "\n" + name + "\n",
                    host, pages.Fetch());
  return Split(reply);
}

const char kXmlConfig[] =
    "<Model>Senturion</Model><Group id=\"1\"><name>Rack</name>"
    "<Probe id=\"1\" type=\"Temperature\" n=\"1\"><name> Top </name><Units>DC</Units></Probe>"
    "<Probe id=\"2\" type=\"Humidity\" n=\"2\"><name>Hum</name><Units>D%</Units></Probe>"
    "<Probe id=\"3\" type=\"Temperature\" n=\"3\"><name>Bottom</name><Units>DF</Units></Probe>"
    "</Group>";
const char kXmlData[] =
    "<Group id=\"1\"><Probe id=\"1\"><Value>20.0</Value></Probe>"
    "<Probe id=\"2\"><Value>55</Value></Probe><Probe id=\"3\"><Value>80.5</Value></Probe></Group>";

// reply lines: 200, status, low, high, name, low flag, high flag
TEST(TempMon, ReadsOneProbeAndTheRange) {
  struct TCase {
    const char* what;
    std::map<std::string, std::string> pages;
    int probe, kind;
    std::string name;
    std::vector<std::string> expect;
  } cases[] = {
      {"last pair without final bar", {{"/temp", "In|21.5|Out|30.25"}}, 2, 0, "",
       {"200", "7", "30.25", "30.25", "Out", "0", "0"}},
      {"range over pairs without final bar", {{"/temp", "In|21.5|Out|30.25"}}, 0, 2, "x",
       {"200", "7", "21.5", "30.25", "x", "0", "0"}},
      {"low marker as a probe value", {{"/temp", "A|-99.9|B|20|"}}, 1, 0, "",
       {"200", "7", "-99.9", "-99.9", "A", "1", "0"}},
      {"low marker left out of the range", {{"/temp", "A|-99.9|B|20|"}}, 0, 0, "",
       {"200", "7", "20", "20", "", "1", "0"}},
      {"probe past the last pair", {{"/temp", "A|1|B|2|"}}, 3, 3, "n",
       {"200", "10", "0", "0", "n", "0", "0"}},
      {"negative probe number", {{"/temp", "A|1|B|2|"}}, -1, 0, "",
       {"200", "10", "0", "0", "", "0", "0"}},
      {"value not a number", {{"/temp", "A|hot|"}}, 1, 0, "",
       {"200", "10", "0", "0", "A", "0", "0"}},
      {"Fahrenheit page keeps the raw text", {{"/data", "F|72|a|b|80|c"}}, 1, 1, "",
       {"200", "7", "72", "72", "", "0", "0"}},
      {"Celsius converted", {{"/data", "C|23.5|a|b|30|c"}}, 1, 1, "",
       {"200", "7", "74.3", "74.3", "", "0", "0"}},
      {"unknown scale letter", {{"/data", "Q|23.5|"}}, 1, 1, "",
       {"200", "10", "0", "0", "", "0", "0"}},
      {"Kelvin range with a high marker", {{"/data", "K|273.15|a|b|9999.9|c|d|283.15|"}}, 0, 1,
       "", {"200", "7", "32", "50", "", "0", "1"}},
      {"not found page", {{"/temp", "<h1>404 Not Found</h1>"}}, 1, 0, "",
       {"200", "8", "0", "0", "", "0", "0"}},
      {"fetch failure passes on", {}, 0, 0, "", {"200", "4", "0", "0", "", "0", "0"}},
      {"kind outside 0 to 5", {{"/temp", "A|1|"}}, 1, 6, "", {"200", "8", "0", "0", "", "0", "0"}},
      {"xml probe in Celsius", {{"/xmlconfig", kXmlConfig}, {"/xmldata", kXmlData}}, 1, 4,
       "1:1:Top", {"200", "7", "68", "68", "1:1:Top", "0", "0"}},
      {"xml range over temperature probes only",
       {{"/xmlconfig", kXmlConfig}, {"/xmldata", kXmlData}}, 0, 4, "",
       {"200", "7", "68", "80.5", "", "0", "0"}},
  };
  for (const auto& c : cases) {
    TPages pages{c.pages, {}};
    EXPECT_EQ(TempMon(pages, c.probe, c.kind, c.name), c.expect) << c.what;
  }
}

TEST(TempMon, XmlUnitsOfWrongLengthSpoilTheRange) {
  std::string config = kXmlConfig;
  config.replace(config.find("<Units>DF</Units>"), 17, "<Units>F</Units>");
  TPages pages{{{"/xmlconfig", config}, {"/xmldata", kXmlData}}, {}};
  auto lines = TempMon(pages, 0, 4);
  EXPECT_EQ(lines[1], "10");
}

TEST(TempMon, RefusesOversizedPagesAndBadParameters) {
  TPages pages{{{"/temp", "A|1|" + std::string(kSensorPageLimit, ' ')}}, {}};
  EXPECT_EQ(TempMon(pages, 1, 0)[1], "10");
  std::string reply;
  TTestHostRec host;
  HandleTempMonWith(reply, "h\n80\nx\n0\n0\n", host, pages.Fetch());
  EXPECT_EQ(reply, "501\nWrong parameter");
  HandleGetTempProbesWith(reply, "h\n80\n1000\n", pages.Fetch());
  EXPECT_EQ(reply, "501\nWrong parameter");
}

TEST(GetTempProbes, FindsTheModelAndListsProbes) {
  struct TCase {
    const char* what;
    std::map<std::string, std::string> pages;
    int kind;
    std::string expect;
    std::vector<std::string> asked;
  } cases[] = {
      {"kind 5 through /temp after a not found config",
       {{"/config", "not found"}, {"/temp", "In |1| Out|2"}}, 5, "200\n7\nIn%0D%0AOut%0D%0A\n0",
       {"/config", "/temp"}},
      {"EM1 groups and temperature probes",
       {{"/config", "a|b|Model EM1|d|e|x|Room|T|t1|H|h1|T|t2|y|Hall|T| t3 |"}}, 5,
       "200\n7\nRoom: t1%0D%0ARoom: t2%0D%0AHall: t3%0D%0A\n1", {"/config"}},
      {"E8 model listed from /temp", {{"/config", "a|b|Model E8|"}, {"/temp", "P1|20|"}}, 5,
       "200\n7\nP1%0D%0A\n0", {"/config", "/temp"}},
      {"unknown model stops", {{"/config", "a|b|Model Z|"}}, 5, "200\n10\n\n5", {"/config"}},
      {"kind 4 from the xml config", {{"/xmlconfig", kXmlConfig}}, 4,
       "200\n7\n1:1:Top%0D%0A1:3:Bottom%0D%0A\n4", {"/xmlconfig"}},
      {"xml page of another model", {{"/xmlconfig", "<Model>Other</Model>"}}, 4,
       "200\n10\n\n4", {"/xmlconfig"}},
      {"kind outside 0 to 5", {}, 9, "200\n8\n\n9", {}},
      {"kind taken by its low byte", {{"/xmlconfig", kXmlConfig}}, 260,
       "200\n7\n1:1:Top%0D%0A1:3:Bottom%0D%0A\n4", {"/xmlconfig"}},
  };
  for (const auto& c : cases) {
    TPages pages{c.pages, {}};
    std::string reply;
    HandleGetTempProbesWith(reply, "h\n80\n1000\n" + std::to_string(c.kind) + "\n",
                            pages.Fetch());
    EXPECT_EQ(reply, c.expect) << c.what;
    EXPECT_EQ(pages.Asked, c.asked) << c.what;
  }
}

}  // namespace
}  // namespace orvik
