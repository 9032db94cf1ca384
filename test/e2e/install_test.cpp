// `cmake --install` lays out a program folder: the programs side by side and a systemd unit for
// each agent that is the one "/service INSTALL" writes and that systemd accepts; the agents
// write theirs for any folder systemd can name. The password tool installed beside them makes
// the stored password an installed agent takes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/service_mode.h"
#include "peer/peer_passive_client.h"
#include "support/proc.h"
#include "support/service_unit.h"
#include "support/shell_word.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

const struct {
  const char* name;
  const char* description;
  const char* program;
} kUnits[] = {{"ActiveOrvikService", "Zt Active Orvik", "orvik_active"},
              {"OrvikService", "Zt Orvik", "orvik"}};

// Runs `cmake --install` of this build into prefix; its output on failure.
std::string Install(const std::string& prefix) {
  std::string buildDir = ORVIK_BIN_DIR;
  buildDir.resize(buildDir.rfind('/'));
  std::string output;
  if (test::RunProgram({"cmake", "--install", buildDir, "--prefix", prefix}, 300s, &output) == 0) {
    return std::string();
  }
  return output.empty() ? std::string("cmake --install failed") : output;
}

// The programs the README's "Running an agent by hand" says the install lays out.
std::vector<std::string> ReadmeInstalledPrograms() {
  const std::string readme = test::FileContents(std::string(ORVIK_SOURCE_DIR) + "/README.md");
  const auto from = readme.find("lays out such a folder:");
  const auto to = readme.find("side by side", from);
  std::vector<std::string> names;
  if (from == std::string::npos || to == std::string::npos) return names;
  const std::string text = readme.substr(from, to - from);
  for (auto at = text.find('`'); at != std::string::npos; at = text.find('`', at + 1)) {
    const auto end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    names.push_back(text.substr(at + 1, end - at - 1));
    at = end;
  }
  return names;
}

// `cmake --install` into a folder whose name holds what an administrator may choose and systemd
// reads specially: a blank, "%", an apostrophe and a double quote. (cmake takes a backslash in
// an install prefix for a separator.)
TEST(Install, LaysOutAProgramFolderWithUnitsSystemdAccepts) {
  test::TempDir dir("orvik-install");
  const std::string prefix = dir.File("opt orvik 1% it's \"q\"");
  const std::string output = Install(prefix);
  ASSERT_EQ(output, "");
  for (const char* program :
       {"orvik_active", "orvik", "orvik_script", "ctrprobe", "orvik_password"}) {
    EXPECT_EQ(::access((prefix + "/" + program).c_str(), X_OK), 0) << program;
  }
  const std::vector<std::string> named = ReadmeInstalledPrograms();
  EXPECT_FALSE(named.empty()) << "README.md names no installed programs";
  for (const std::string& program : named) {
    EXPECT_EQ(::access((prefix + "/" + program).c_str(), X_OK), 0) << "README.md: " << program;
  }
  for (const auto& u : kUnits) {
    SCOPED_TRACE(u.name);
    test::ExpectUnitFile(prefix + "/systemd/" + u.name + ".service",
                         {u.name, u.description, prefix + "/" + u.program, prefix});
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
      test::ExpectUnitFile(file, {u.name, u.description, program, folder});
    }
  }
}

// An installed agent without its password names the tool beside it, in a folder whose name a
// shell reads specially, as a word a shell reads as the tool's path; what the tool prints for a
// password read from standard input is the form the test peer makes, and the installed agent
// takes it as its password.
TEST(Install, ThePasswordToolBesideTheAgentsMakesTheStoredPassword) {
  test::TempDir dir("orvik-install");
  const std::string prefix = dir.File("opt orvik pay$day \"q\"");
  ASSERT_EQ(Install(prefix), "");
  const std::string password = "inst all-Pass1 %$";
  const int port = test::FreeLoopbackPort(SOCK_STREAM);
  const std::string ini = prefix + "/orvik.ini";
  const std::string basic = "[Basic]\r\nPort=" + std::to_string(port) + "\r\n";
  {
    std::ofstream(ini, std::ios::binary) << basic;
    std::string said;
    const int status = test::RunProgram({prefix + "/orvik"}, 30s, &said);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << said;
    EXPECT_TRUE(test::HoldsText(said,
                                "Make its stored form with " + std::string(test::kShellWord) +
                                    " (it reads the password from standard input)",
                                prefix + "/orvik_password"));
  }

  std::string expected;
  {
    test::ChildProcess peer;
    ASSERT_TRUE(peer.Start({std::string(ORVIK_BIN_DIR) + "/orvik_peer", "encipher-password", "-"}));
    ASSERT_TRUE(peer.WriteInput(password + "\n"));
    ASSERT_EQ(peer.Wait(30s), 0) << peer.Output();
    expected = peer.Output();
    ASSERT_GT(expected.size(), 1u);
  }
  const struct {
    const char* name;
    std::string input;
    int exitCode;
    std::string output;
  } cases[] = {{"a line", password + "\n", 0, expected},
               {"a line of a CR LF file", password + "\r\n", 0, expected},
               {"an empty line", "\n", 1,
                "no password was read: give it as the first line of standard input\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildProcess tool;
    ASSERT_TRUE(tool.Start({prefix + "/orvik_password"}));
    ASSERT_TRUE(tool.WriteInput(c.input));
    const int status = tool.Wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << status;
    EXPECT_EQ(tool.Output(), c.output);
  }

  std::ofstream(ini, std::ios::binary)
      << basic << "Data2=" << expected.substr(0, expected.size() - 1) << "\r\n";
  test::ChildProcess agent;
  ASSERT_TRUE(agent.Start({prefix + "/orvik", "/service"}));
  ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", port, 20s)) << agent.Output();
  peer::PassiveRequest request;
  request.password = password;
  request.text = "orvikIdle";
  std::string error;
  const auto reply = peer::PassiveExchange(port, request, "", &error, 10000);
  ASSERT_TRUE(reply) << error << agent.Output();
  EXPECT_EQ(reply->substr(0, 4), "200\n") << *reply;
  const int status = agent.Stop(SIGTERM, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent.Output();
}

}  // namespace
}  // namespace orvik
