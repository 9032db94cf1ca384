// `cmake --install` lays out a program folder: the programs side by side and a systemd unit for
// each agent that is the one "/service INSTALL" writes and that systemd accepts; the agents
// write theirs for any folder systemd can name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/service_mode.h"
#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

const struct {
  const char* name;
  const char* description;
  const char* program;
} kUnits[] = {{"ActiveOrvikService", "Zt Active Orvik", "orvik_active"},
              {"OrvikService", "Zt Orvik", "orvik"}};

// `cmake --install` into a folder whose name holds what an administrator may choose and systemd
// reads specially: a blank, "%", an apostrophe and a double quote. (cmake takes a backslash in
// an install prefix for a separator.)
TEST(Install, LaysOutAProgramFolderWithUnitsSystemdAccepts) {
  test::TempDir dir("orvik-install");
  const std::string prefix = dir.File("opt orvik 1% it's \"q\"");
  std::string buildDir = ORVIK_BIN_DIR;
  buildDir.resize(buildDir.rfind('/'));
  std::string output;
  ASSERT_EQ(test::RunProgram({"cmake", "--install", buildDir, "--prefix", prefix}, 300s, &output),
            0)
      << output;
  for (const char* program : {"orvik_active", "orvik", "orvik_script", "ctrprobe"}) {
    EXPECT_EQ(::access((prefix + "/" + program).c_str(), X_OK), 0) << program << "\n" << output;
  }
  for (const auto& u : kUnits) {
    SCOPED_TRACE(u.name);
    const std::string file = prefix + "/systemd/" + u.name + ".service";
    EXPECT_EQ(test::FileContents(file),
              ServiceUnitText({u.name, u.description, prefix + "/" + u.program, prefix}));
    std::string verify;
    EXPECT_EQ(test::RunProgram({"systemd-analyze", "verify", file}, 60s, &verify), 0) << verify;
    EXPECT_EQ(verify.find(u.name), std::string::npos) << verify;
  }
}

// "/service INSTALL" of both agents copied into folders with names systemd reads specially
// writes a unit that systemd accepts; a folder name that is not UTF-8 cannot be written into a
// unit (systemd ignores such a line), so the install says so, fails and writes nothing.
TEST(Install, EachAgentWritesAUnitSystemdAcceptsOrRefusesTheFolder) {
  test::TempDir dir("orvik-install");
  const struct {
    const char* folder;
    bool writable;
  } cases[] = {{"it's", true}, {"back\\slash \"q\" 5% $HOME", true}, {"caf\xe9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = dir.File(c.folder), units = folder + "/units";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(units.c_str(), 0755), 0);
    for (const auto& u : kUnits) {
      SCOPED_TRACE(u.name);
      const std::string program = folder + "/" + u.program;
      std::string output;
      ASSERT_EQ(test::RunProgram({"cp", std::string(ORVIK_BIN_DIR) + "/" + u.program, program}, 60s,
                                 &output),
                0)
          << output;
      test::ChildOptions options;
      options.Env["ORVIK_SYSTEMD_UNIT_DIR"] = units;
      test::ChildProcess install;
      ASSERT_TRUE(install.Start({program, "/service", "INSTALL"}, options));
      const int status = install.Wait(30s);
      const std::string file = units + "/" + u.name + ".service";
      if (!c.writable) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << install.Output();
        EXPECT_EQ(install.Output(),
                  "the program folder cannot be written into a unit file: " + folder + "\n");
        EXPECT_EQ(test::EntriesIn(units), 0u);
        continue;
      }
      EXPECT_EQ(status, 0) << install.Output();
      EXPECT_EQ(install.Output(), "Service installed successfully\n");
      EXPECT_EQ(test::FileContents(file),
                ServiceUnitText({u.name, u.description, program, folder}));
      std::string verify;
      EXPECT_EQ(test::RunProgram({"systemd-analyze", "verify", file}, 60s, &verify), 0)
          << verify << test::FileContents(file);
      EXPECT_EQ(verify.find(u.name), std::string::npos) << verify;
    }
  }
}

}  // namespace
}  // namespace orvik
