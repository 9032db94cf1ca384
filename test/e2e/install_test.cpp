// `cmake --install` lays out a program folder: the programs side by side and a systemd unit for
// each agent that is the one "/service INSTALL" writes and that systemd accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/service_mode.h"
#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(Install, LaysOutAProgramFolderWithUnitsSystemdAccepts) {
  test::TempDir dir("orvik-install");
  // A folder with a blank and a "%" in its name, as an administrator may choose.
  const std::string prefix = dir.File("opt orvik 1%");
  std::string buildDir = ORVIK_BIN_DIR;
  buildDir.resize(buildDir.rfind('/'));
  std::string output;
  ASSERT_EQ(test::RunProgram({"cmake", "--install", buildDir, "--prefix", prefix}, 300s, &output),
            0)
      << output;
  for (const char* program : {"orvik_active", "orvik", "orvik_script", "ctrprobe"}) {
    EXPECT_EQ(::access((prefix + "/" + program).c_str(), X_OK), 0) << program << "\n" << output;
  }
  struct {
    const char* name;
    const char* description;
    const char* program;
  } units[] = {{"ActiveOrvikService", "Zt Active Orvik", "orvik_active"},
               {"OrvikService", "Zt Orvik", "orvik"}};
  for (const auto& u : units) {
    SCOPED_TRACE(u.name);
    const std::string file = prefix + "/systemd/" + u.name + ".service";
    EXPECT_EQ(test::FileContents(file),
              ServiceUnitText({u.name, u.description, prefix + "/" + u.program, prefix}));
    std::string verify;
    EXPECT_EQ(test::RunProgram({"systemd-analyze", "verify", file}, 60s, &verify), 0) << verify;
    EXPECT_EQ(verify.find(u.name), std::string::npos) << verify;
  }
}

}  // namespace
}  // namespace orvik
