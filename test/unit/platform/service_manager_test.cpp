// The supervisor of service files: pid files that outlive their process or whose pid was
// reused, stop signals and SIGKILL after the grace time, names that could be paths, and files
// that are not service files; the loaded kernel modules as this machine's drivers.
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/proc.h"

using namespace orvik;
using namespace orvik::platform;
using namespace std::chrono_literals;

namespace {

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files.Write("sleeper.service", "DisplayName=Sleeper\nCommand=/bin/sleep 3600\nAutoStart=1\n");
    files.Write("Quick.service",
                "Command=/bin/sh -c \"trap '' TERM; exec sleep 3600\"\nStopGrace=0\n");
    manager = CreateSupervisorManager(files.Path(), run.Path(),
                                      [this](const std::string& line) { reports.push_back(line); });
  }
  void TearDown() override {
    // Services outlive their starter: end the ones a test left running.
    for (const char* name : {"sleeper", "Quick"}) {
      std::ifstream in(run.File(std::string(name) + ".pid"));
      long pid = 0;
      if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  std::unique_ptr<TServiceHandle> Open(const std::string& name) {
    std::unique_ptr<TServiceHandle> handle;
    EXPECT_EQ(manager->OpenService(name, handle), kSvcOk) << name;
    return handle;
  }
  static uint32_t State(TServiceHandle& handle) {
    TServiceStatus status;
    EXPECT_EQ(handle.QueryStatus(status), kSvcOk);
    return status.FState;
  }
  static bool WaitState(TServiceHandle& handle, uint32_t state) {
    return test::WaitUntil([&] { return State(handle) == state; }, 10s);
  }

  test::TempDir files{"orvik-svc-files"};
  test::TempDir run{"orvik-svc-run"};
  std::vector<std::string> reports;
  std::unique_ptr<TServiceManager> manager;
};

TEST_F(SupervisorTest, StartStopAndTheirRefusals) {
  auto s = Open("SLEEPER");  // names are matched without letter case
  ASSERT_TRUE(s);
  TServiceStatus status;
  EXPECT_EQ(s->Control(SERVICE_CONTROL_STOP, status), kSvcNotActive);
  EXPECT_EQ(s->Control(SERVICE_CONTROL_INTERROGATE, status), kSvcNotActive);
  ASSERT_EQ(s->Start(), kSvcOk);
  EXPECT_EQ(State(*s), SERVICE_RUNNING);
  EXPECT_EQ(s->Start(), kSvcAlreadyRunning);
  EXPECT_EQ(s->Control(SERVICE_CONTROL_INTERROGATE, status), kSvcOk);
  ASSERT_EQ(s->Control(SERVICE_CONTROL_STOP, status), kSvcOk);
  EXPECT_TRUE(WaitState(*s, SERVICE_STOPPED));
  EXPECT_NE(access(run.File("sleeper.pid").c_str(), F_OK), 0) << "the pid file of a stopped service goes";
}

TEST_F(SupervisorTest, AStopSignalThatIsIgnoredEndsInSigkillAfterTheGraceTime) {
  auto s = Open("quick");
  ASSERT_EQ(s->Start(), kSvcOk);
  // The shell sets its trap before it runs sleep; wait until sleep runs in its place.
  std::ifstream in(run.File("Quick.pid"));
  long pid = 0;
  ASSERT_TRUE(in >> pid);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        return comm >> name && name == "sleep";
      },
      10s));
  TServiceStatus status;
  ASSERT_EQ(s->Control(SERVICE_CONTROL_STOP, status), kSvcOk);
  EXPECT_TRUE(WaitState(*s, SERVICE_STOPPED));
}

TEST_F(SupervisorTest, APidFileOfAnotherProcessIsStale) {
  // Our own pid with a start time that is not ours: the pid was reused.
  uint64_t ours = 0;
  ASSERT_TRUE(ProcessStartTime(getpid(), ours));
  run.Write("sleeper.pid", std::to_string(getpid()) + " " + std::to_string(ours + 1) + " 0\n");
  auto s = Open("sleeper");
  EXPECT_EQ(State(*s), SERVICE_STOPPED);
  EXPECT_NE(access(run.File("sleeper.pid").c_str(), F_OK), 0);
  // A pid file that is not one reads as stopped too.
  run.Write("sleeper.pid", "garbage\n");
  EXPECT_EQ(State(*s), SERVICE_STOPPED);
}

TEST_F(SupervisorTest, NamesThatCouldBePathsNameNoService) {
  files.Write("sub.service", "Command=/bin/true\n");
  for (const char* name : {"../sleeper", "sub/../sleeper", "/sleeper", "..", "", "sleeper.service"}) {
    std::unique_ptr<TServiceHandle> handle;
    EXPECT_EQ(manager->OpenService(name, handle), kSvcDoesNotExist) << name;
  }
}

TEST_F(SupervisorTest, MalformedFilesAreSkippedAndReportedOnce) {
  files.Write("nokey.service", "DisplayName=x\n");
  files.Write("badline.service", "Command=/bin/true\njust words\n");
  files.Write("badsignal.service", "Command=/bin/true\nStopSignal=NOPE\n");
  files.Write("typo.service", "Comand=/bin/true\n");
  files.Write("notes.txt", "not a service file\n");
  std::vector<TServiceInfo> list;
  ASSERT_EQ(manager->Enumerate(list), kSvcOk);
  ASSERT_EQ(manager->Enumerate(list), kSvcOk);
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.FName + "|" + s.FDisplayName + "|" + (s.FAutoStart ? "auto" : "manual"));
  EXPECT_EQ(names, (std::vector<std::string>{"Quick|Quick|manual", "sleeper|Sleeper|auto"}));
  EXPECT_EQ(reports.size(), 4u);
  std::unique_ptr<TServiceHandle> handle;
  EXPECT_EQ(manager->OpenService("typo", handle), kSvcDoesNotExist);
}

TEST_F(SupervisorTest, AProgramThatCannotStartGivesItsError) {
  files.Write("missing.service", "Command=/nonexistent/daemon\n");
  auto s = Open("missing");
  EXPECT_EQ(s->Start(), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(State(*s), SERVICE_STOPPED);
}

// This machine's drivers are the modules of the modules file; a service hides a driver of the
// same name, and a driver is neither stopped nor started.
TEST_F(SupervisorTest, LoadedKernelModulesAreDriversThatRefuseStopAndStart) {
  files.Write("modules",
              "nf_tables 364544 0 - Live 0x0000000000000000\n"
              "ext4 1036288 1 mbcache,jbd2, Live 0x0000000000000000\n"
              "sleeper 16384 0 - Live 0x0000000000000000\n"
              "dying 16384 0 - Unloading 0x0000000000000000\n"
              "e1000 163840 0 - Loading 0x0000000000000000 (O)\n");
  files.Write("filesystems", "nodev\tproc\n\text4\nnodev\tfuse\n");
  std::vector<std::string> drivers;
  for (const TServiceInfo& d :
       ReadKernelDrivers(files.File("modules"), files.File("filesystems"))) {
    drivers.push_back(d.FName + "|" + std::to_string(d.FStatus.FType) + "|" +
                      std::to_string(d.FStatus.FState));
  }
  EXPECT_EQ(drivers, (std::vector<std::string>{"dying|1|3", "e1000|1|2", "ext4|2|4",
                                               "nf_tables|1|4", "sleeper|1|4"}));
  EXPECT_TRUE(ReadKernelDrivers(files.File("none"), files.File("filesystems")).empty());
  EXPECT_TRUE(ReadKernelDrivers("", files.File("filesystems")).empty());

  auto local =
      WithKernelDrivers(std::move(manager), files.File("modules"), files.File("filesystems"));
  std::vector<TServiceInfo> list;
  ASSERT_EQ(local->Enumerate(list), kSvcOk);
  EXPECT_EQ(list.size(), 2u) << "the services alone";
  ASSERT_EQ(local->EnumerateDrivers(list), kSvcOk);
  EXPECT_EQ(list.size(), 5u);

  std::unique_ptr<TServiceHandle> driver;
  ASSERT_EQ(local->OpenService("NF_TABLES", driver), kSvcOk);
  TServiceStatus status;
  ASSERT_EQ(driver->QueryStatus(status), kSvcOk);
  EXPECT_EQ(status.FType, SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(status.FState, SERVICE_RUNNING);
  EXPECT_EQ(driver->Control(SERVICE_CONTROL_INTERROGATE, status), kSvcOk);
  EXPECT_EQ(driver->Control(SERVICE_CONTROL_STOP, status), kSvcInvalidControl);
  EXPECT_EQ(driver->Start(), kSvcAlreadyRunning);
  // Unloaded since it was opened: stopped, and still not started by us.
  files.Write("modules", "ext4 1036288 1 mbcache,jbd2, Live 0x0000000000000000\n");
  EXPECT_EQ(driver->QueryStatus(status), kSvcOk);
  EXPECT_EQ(status.FState, SERVICE_STOPPED);
  EXPECT_EQ(driver->Control(SERVICE_CONTROL_INTERROGATE, status), kSvcNotActive);
  EXPECT_EQ(driver->Control(SERVICE_CONTROL_STOP, status), kSvcNotActive);
  EXPECT_EQ(driver->Start(), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(local->OpenService("nf_tables", driver), kSvcDoesNotExist);

  // The service file wins over the module of the same name.
  files.Write("modules", "sleeper 16384 0 - Live 0x0000000000000000\n");
  auto s = [&] {
    std::unique_ptr<TServiceHandle> handle;
    EXPECT_EQ(local->OpenService("sleeper", handle), kSvcOk);
    return handle;
  }();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Control(SERVICE_CONTROL_INTERROGATE, status), kSvcNotActive);
}

}  // namespace
