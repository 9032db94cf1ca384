// Starting an upload on the active agent's manager link: raw mode only for an accepted command,
// and one upload at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/agent_log.h"
#include "core/upgrade.h"
#include "active/outgoing_links.h"
#include "support/proc.h"

namespace orvik {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ActiveUpgradeStart, RawModeStartsOnlyForAnAcceptedUploadAndASecondOneIsBusy) {
  test::TempDir dir("active-upgrade");
  SetProgramFolder(dir.Path());
  auto link = std::make_shared<TVRClient>(true);
  const std::string cfg = "60000\n14122026103000\norvik_cfg";

  EXPECT_EQ(StartActiveUpgrade(*link, "UpgradeOrvikCfg", "60000\n1412\norvik_cfg"),
            "300\ninvalid date");
  EXPECT_EQ(StartActiveUpgrade(*link, "UpgradeOrvikCfg", "20971520\n14122026103000\norvik_cfg"),
            "501\nWrong FileSize value");
  EXPECT_FALSE(link->Upgrading());
  EXPECT_FALSE(Exists(dir.File("orvik$a.upd")));

  EXPECT_EQ(StartActiveUpgrade(*link, "UpgradeOrvikCfg", cfg), "200\n");
  EXPECT_TRUE(link->Upgrading());
  EXPECT_TRUE(Exists(dir.File("orvik$a.upd")));
  EXPECT_EQ(StartActiveUpgrade(*link, "UpgradeOrvikCfg", cfg), "302\n");
  EXPECT_EQ(StartActiveUpgrade(*link, "UpgradeCode", "1\n14122026103000\nx"), "302\n");

  // Leaving raw mode (as a new login does) ends the transfer; the partial file stays.
  link->SetRawReceiver(nullptr);
  EXPECT_FALSE(link->Upgrading());
  EXPECT_TRUE(Exists(dir.File("orvik$a.upd")));
  EXPECT_EQ(StartActiveUpgrade(*link, "UpgradeOrvikCfg", cfg), "200\n");
  link->SetRawReceiver(nullptr);
}

}  // namespace
}  // namespace orvik
