#include <gtest/gtest.h>

#include "checks/wmi/wmi_inventory.h"
#include "wmi_test_util.h"

namespace orvik {
namespace {

using test::TWmiFixtureScope;

TEST(WmiHyperV, StatesFallBackToTheSecondNamespace) {
  auto scope = TWmiFixtureScope::File("hyperv.json");
  struct {
    bool hostMode;
    const char* exclude;
    bool allow0, running;
    uint8_t status;
    const char* text;
  } cases[] = {
      {true, "", false, false, 7, ""},
      {false, "", true, false, 8, "Sick"},          // health 20
      {false, "\nsick\n", false, false, 8, "Off"},  // excluded in other case; state 0 not allowed
      {false, "\nsick\n", true, false, 7, ""},      // saved (3) passes unless running is required
      {false, "\nsick\n", true, true, 8, "Saved"},
      {false, "\nsic\n", true, false, 8, "Sick"},   // a part of a name excludes nothing
  };
  for (const auto& c : cases) {
    uint8_t status = 0;
    std::string text;
    EXPECT_TRUE(HyperVStateTest("hv", "", "", c.hostMode, c.exclude, c.allow0, c.running, status,
                                text));
    EXPECT_EQ(status, c.status) << c.exclude << c.allow0 << c.running;
    EXPECT_EQ(text, c.text) << c.exclude << c.allow0 << c.running;
  }
  auto conns = scope.Backend().Connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_EQ(conns[0].FNameSpace, "Root\\virtualization");
  EXPECT_EQ(conns[1].FNameSpace, "Root\\virtualization\\v2");
  EXPECT_EQ(conns[1].FArchitecture, 64);
}

TEST(WmiHyperV, StateFailures) {
  auto scope = TWmiFixtureScope::Text(R"({"hosts":{"bare":{"namespaces":{
      "Root\\virtualization":{"classes":{"MSVM_ComputerSystem":{"keys":["Name","CreationClassName"],
        "instances":[{"Caption":"Hosting Computer System","CreationClassName":"C","ElementName":"H",
                      "EnabledState":2,"HealthState":5,"Name":"H"}]}}}}}}})");
  uint8_t status = 0;
  std::string text;
  EXPECT_FALSE(HyperVStateTest("bare", "", "", false, "", true, false, status, text));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(text, "no results");  // a host without machines
  EXPECT_FALSE(HyperVStateTest("gone", "", "", true, "", true, false, status, text));
  EXPECT_EQ(text, "Error: The RPC server is unavailable.");
}

TEST(WmiHyperV, LoadsAndMemoryPressure) {
  auto scope = TWmiFixtureScope::File("hyperv.json");
  double load = 0;
  std::string name, error;
  ASSERT_TRUE(HyperVHostCpuLoad("hv", "", "", load, error)) << error;
  EXPECT_EQ(load, 100);  // 102 reads as 100

  // Averages: Web 15.5, Sick 14, Saved 90; the busiest by its display name.
  ASSERT_TRUE(HyperVVmCpuLoad("hv", "", "", "", name, load, error)) << error;
  EXPECT_EQ(name, "Saved");
  EXPECT_EQ(load, 90);
  ASSERT_TRUE(HyperVVmCpuLoad("hv", "", "", "\nsaved\n", name, load, error)) << error;
  EXPECT_EQ(name, "Web");
  EXPECT_EQ(load, 16);  // 15.5 to the even neighbour

  double freeShare = 0;
  ASSERT_TRUE(HyperVMemoryPressure("hv", "", "", "", name, freeShare, error)) << error;
  EXPECT_EQ(name, "Saved");
  EXPECT_EQ(freeShare, 25);
  ASSERT_TRUE(HyperVMemoryPressure("hv", "", "", "\nsaved\nsick\n", name, freeShare, error));
  EXPECT_EQ(name, "");
  EXPECT_EQ(freeShare, 100);
}

}  // namespace
}  // namespace orvik
