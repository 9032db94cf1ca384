#include "core/service_mode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/status_record.h"
#include "platform/main_loop.h"
#include "support/proc.h"

using namespace orvik;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServiceArgs, TheInstallerWordsAfterTheServiceSwitch) {
  struct Case {
    std::vector<std::string> args;
    TServiceAction action;
    bool silent;
  } cases[] = {
      {{}, TServiceAction::Run, false},
      {{"INSTALL"}, TServiceAction::Install, false},
      {{"/install", "/silent"}, TServiceAction::Install, true},
      {{"-UnInstall"}, TServiceAction::Uninstall, false},
      {{"SILENT"}, TServiceAction::Run, true},
      {{"/delay", "10"}, TServiceAction::Run, false},
      {{"INSTALLX"}, TServiceAction::Run, false},
  };
  for (const Case& c : cases) {
    bool silent = !c.silent;
    EXPECT_EQ(ServiceActionFromArgs(c.args, silent), c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(silent, c.silent) << ::testing::PrintToString(c.args);
  }
}

TEST(ServiceUnit, TheCommandLineCarriesTheServiceSwitchAndStaysOneArgument) {
  TServiceUnit unit{"ActiveOrvikService2", "Zt Active Orvik - 2 (100%)",
                    "/opt/my agent/50%$HOME/orvik_active", "/opt/my agent"};
  std::string text = ServiceUnitText(unit);
  EXPECT_NE(text.find("\nExecStart=/opt/my\\x20agent/50%%$HOME/orvik_active /service\n"),
            std::string::npos)
      << text;
  // systemd runs no program whose path holds a quote, an apostrophe or a backslash: the shell
  // runs it, the path its $0 in double quotes.
  unit.Program = "/opt/it's/50%$HOME\"x\\/orvik_active";
  text = ServiceUnitText(unit);
  EXPECT_NE(text.find("\nExecStart=/bin/sh -c \"exec \\\"$$0\\\" /service\" "
                      "\"/opt/it\\x27s/50%%$$HOME\\\"x\\\\/orvik_active\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nDescription=Zt Active Orvik - 2 (100%%)\n"), std::string::npos) << text;
  // No quotes: systemd would take them as part of the path.
  EXPECT_NE(text.find("\nWorkingDirectory=/opt/my agent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nRestart=on-failure\nRestartSec=5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTimeoutStopSec=10\n"), std::string::npos) << text;

  // A line break in the display name cannot end the setting early: it is escaped, and the
  // escape's "%" doubled so that systemd reads it as text.
  unit.DisplayName = "Zt Orvik\r\nExecStartPre=/bin/false";
  text = ServiceUnitText(unit);
  EXPECT_NE(text.find("\nDescription=Zt Orvik%%0D%%0AExecStartPre=/bin/false\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\nExecStartPre"), std::string::npos) << text;
}

TEST(ServiceUnit, InstallAndUninstallWriteAndRemoveTheUnitFile) {
  test::TempDir dir("orvik-units");
  ::setenv("ORVIK_SYSTEMD_UNIT_DIR", dir.Path().c_str(), 1);
  std::string error;
  TServiceUnit unit{"ActiveOrvikService", "Zt Active Orvik", "/opt/orvik/orvik_active",
                    "/opt/orvik"};
  ASSERT_TRUE(InstallServiceUnit(unit, error)) << error;
  EXPECT_EQ(ReadFile(dir.File("ActiveOrvikService.service")), ServiceUnitText(unit));
  EXPECT_TRUE(UninstallServiceUnit("ActiveOrvikService", error)) << error;
  EXPECT_NE(::access(dir.File("ActiveOrvikService.service").c_str(), F_OK), 0);
  EXPECT_FALSE(UninstallServiceUnit("ActiveOrvikService", error));
  EXPECT_NE(error.find("ActiveOrvikService.service"), std::string::npos);

  // A name that would leave the folder or break the unit is refused before anything is written.
  for (const char* bad : {"../evil", "a b", "x/y", ""}) {
    unit.Name = bad;
    EXPECT_FALSE(InstallServiceUnit(unit, error)) << bad;
    EXPECT_FALSE(UninstallServiceUnit(bad, error)) << bad;
  }
  EXPECT_NE(::access((dir.Path() + "/../evil.service").c_str(), F_OK), 0);
  ::unsetenv("ORVIK_SYSTEMD_UNIT_DIR");
}

// The unit's text is never written through a name someone else could have put into the folder:
// a symbolic link beside the unit is left alone, and so is the file it points to.
TEST(ServiceUnit, InstallWritesThroughNoLinkInTheFolder) {
  test::TempDir dir("orvik-units");
  const std::string victim = dir.File("victim");
  std::ofstream(victim) << "kept";
  for (const char* name : {"ActiveOrvikService.service.tmp", "ActiveOrvikService.service.tmp-1"}) {
    ASSERT_EQ(::symlink(victim.c_str(), dir.File(name).c_str()), 0) << name;
  }
  ::setenv("ORVIK_SYSTEMD_UNIT_DIR", dir.Path().c_str(), 1);
  std::string error;
  const TServiceUnit unit{"ActiveOrvikService", "Zt Active Orvik", "/opt/orvik/orvik_active",
                          "/opt/orvik"};
  EXPECT_TRUE(InstallServiceUnit(unit, error)) << error;
  ::unsetenv("ORVIK_SYSTEMD_UNIT_DIR");
  EXPECT_EQ(ReadFile(victim), "kept");
  EXPECT_EQ(ReadFile(dir.File("ActiveOrvikService.service")), ServiceUnitText(unit));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.File("ActiveOrvikService.service").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(test::EntriesIn(dir.Path()), 4u);  // the unit, the victim and the two links
}

// The unit written for a program folder with blanks, "%" and "$" in its name is one that systemd
// accepts: its verifier reads the unit and finds the program at the path the unit names.
TEST(ServiceUnit, SystemdAcceptsTheWrittenUnit) {
  test::TempDir dir("orvik-units");
  for (const std::string name : {"orvik", "my agent", "my agent 100% $HOME", "it's", "say \"hi\"",
                                 "back\\slash", "it's \"all\" 100% $HOME \\ ; here"}) {
    SCOPED_TRACE(name);
    const std::string folder = dir.File(name);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string program = folder + "/orvik_active";
    std::string copied;
    ASSERT_EQ(test::RunProgram({"cp", "/bin/true", program}, std::chrono::seconds(30), &copied), 0)
        << copied;
    const std::string units = folder + "/units";
    ASSERT_EQ(::mkdir(units.c_str(), 0755), 0);
    ::setenv("ORVIK_SYSTEMD_UNIT_DIR", units.c_str(), 1);
    std::string error;
    ASSERT_TRUE(
        InstallServiceUnit({"ActiveOrvikService", "Zt Active Orvik", program, folder}, error))
        << error;
    ::unsetenv("ORVIK_SYSTEMD_UNIT_DIR");
    const std::string unitFile = units + "/ActiveOrvikService.service";
    std::string output;
    const int status = test::RunProgram({"systemd-analyze", "verify", unitFile},
                                        std::chrono::seconds(60), &output);
    EXPECT_EQ(status, 0) << output << ReadFile(unitFile);
    // Other units of the machine may draw warnings; ours draws none.
    EXPECT_EQ(output.find("ActiveOrvikService"), std::string::npos) << output;
  }
  // A folder systemd could not read back (a blank at the end, a line break, bytes that are not
  // UTF-8) is refused before anything is written.
  for (const std::string folder : {"/opt/agent ", "/opt/a\nb", "/opt/caf\xe9"}) {
    std::string error;
    ::setenv("ORVIK_SYSTEMD_UNIT_DIR", dir.Path().c_str(), 1);
    EXPECT_FALSE(
        InstallServiceUnit({"OrvikService", "Zt Orvik", folder + "/orvik", folder}, error));
    ::unsetenv("ORVIK_SYSTEMD_UNIT_DIR");
    EXPECT_NE(error.find("program folder"), std::string::npos) << error;
  }
  EXPECT_EQ(test::EntriesIn(dir.Path()), 7u);
}

TEST(ServiceUnit, AFolderThatCannotBeWrittenFailsWithTheReason) {
  ::setenv("ORVIK_SYSTEMD_UNIT_DIR", "/nonexistent/orvik-units", 1);
  std::string error;
  EXPECT_FALSE(InstallServiceUnit({"ActiveOrvikService", "d", "/p", ""}, error));
  EXPECT_NE(error.find("/nonexistent/orvik-units/"), std::string::npos) << error;
  ::unsetenv("ORVIK_SYSTEMD_UNIT_DIR");
}

// Start, the stop request and the stop hook, in order, once each.
TEST(OrvikService, AStopRequestOrSignalStopsTheServiceOnce) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "RequestStop");
    std::vector<std::string> events;
    TOrvikService service("ActiveOrvikService", "Zt Active Orvik");
    service.Broadcast = [&](int code) { events.push_back(std::to_string(code)); };
    service.ServiceStopProc = [&](TOrvikService& sender) {
      EXPECT_EQ(&sender, &service);
      events.push_back("stop");
    };
    auto& loop = platform::MainLoop();
    loop.Post([&] {
      EXPECT_EQ(CurrentService(), &service);
      if (bySignal) {
        ::kill(::getpid(), SIGTERM);
      } else {
        service.RequestStop();
        service.RequestStop();
      }
    });
    service.Run(loop);
    EXPECT_EQ(events, (std::vector<std::string>{"272", "273", "stop"}));
    EXPECT_EQ(CurrentService(), nullptr);
  }
}

TEST(OrvikService, ShutdownOnlyCallsTheStopHook) {
  TOrvikService service("s", "d");
  int broadcasts = 0, stops = 0;
  service.Broadcast = [&](int) { ++broadcasts; };
  service.ServiceShutdown();  // no hook yet: nothing happens
  service.ServiceStopProc = [&](TOrvikService&) { ++stops; };
  service.ServiceShutdown();
  EXPECT_EQ(broadcasts, 0);
  EXPECT_EQ(stops, 1);
}

TEST(LogServiceMessage, AWindowedAgentWritesOneLineOnStandardError) {
  ServiceMode = false;
  ::testing::internal::CaptureStderr();
  LogServiceMessage("Winsock init error", 1, 0, 1002);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Winsock init error\n");
}

}  // namespace
