// The libraries of the check families are bound when a check first uses them: an idle agent
// maps none of them, and the first URL check maps libcurl and answers.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/passive_agent_test.h"

namespace orvik {
namespace {

// The file names of the shared libraries a process maps.
std::vector<std::string> MappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  return names;
}

bool Maps(const std::vector<std::string>& names, const std::string& stem) {
  for (const auto& n : names) {
    if (n.rfind(stem, 0) == 0) return true;
  }
  return false;
}

class BoundLibrariesE2E : public test::PassiveAgentTest {};

TEST_F(BoundLibrariesE2E, IdleAgentMapsNoCheckLibraryUntilACheckNeedsIt) {
  StartAgent({.Settings = [](TAgentSettings& s) { s.AccessMethod = 1; }});
  ASSERT_EQ(Ask("orvikIdle"), "200\n\n\r");

  auto names = MappedLibraries(agent.Pid());
  ASSERT_FALSE(names.empty());
  for (const char* stem : {"libcurl", "libldap", "liblber", "libxml2", "libssh2", "libsystemd",
                           "libgnutls", "libicu", "libkrb5", "libgcrypt", "libssl", "libcrypto"}) {
    EXPECT_FALSE(Maps(names, stem)) << stem << " is mapped by an idle agent";
  }

  // A URL check on a port nothing listens on: the transfer fails, the check answers.
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  const auto lines = AskLines("TEST-URL2\nhttp://127.0.0.1:" + std::to_string(closed.Port()) +
                              "/\n10000\n0\n0\n0\n0\n0\n0\n\n0\n0\n1\n\n\n\n0\n0\n\n0\n0\n0\n\n0\n"
                              "\n\n10752\n");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "201");
  EXPECT_TRUE(Maps(MappedLibraries(agent.Pid()), "libcurl"));
}

}  // namespace
}  // namespace orvik
