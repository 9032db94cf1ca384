// The service test, the service list and the service actions over the supervisor of service
// files, with the fixtures ok (runs until stopped), stubborn (ignores the stop signal) and
// badstart (ends at once); and the other local actions.
#include "checks/host/service_engine.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "checks/host/local_actions.h"
#include "common/text.h"
#include "core/request_text.h"
#include "host_fixture.h"
#include "platform/event_store.h"
#include "support/shell_word.h"

using namespace orvik;
using namespace orvik::test;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServicesTest : public HostFixture {
 protected:
  void SetUp() override {
    svc_ = Dir("svc");
    run_ = data_.File("run");
    for (const char* name : {"ok", "stubborn", "badstart"}) {
      std::string file = std::string(name) + ".service";
      data_.Write("svc/" + file, ReadFile(std::string(ORVIK_FIXTURES_DIR) + "/services.d/" + file));
    }
    Dir("far");
    data_.Write("far/remote.service", "Command=/bin/sleep 3600\n");
    // This machine's drivers: two loaded kernel modules, one of them named like a service.
    data_.Write("modules",
                "nf_tables 364544 0 - Live 0x0000000000000000\n"
                "ok 16384 0 - Live 0x0000000000000000\n");
    Install("[Services]\r\nBackend=files\r\nFolder=" + svc_ + "\r\nRunFolder=" + run_ +
            "\r\nKernelModules=" + data_.File("modules") +
            "\r\n[ServiceHosts]\r\nfar=" + data_.File("far") + "\r\n" + ExtraIni());
    ApplyServiceSettings();
    TAgentSettings settings;
    settings.Actions.ExternalCmd = settings.Actions.StopService = settings.Actions.StartService =
        settings.Actions.RestartService = settings.Actions.Reboot = settings.Actions.RemoteReboot =
            settings.Actions.LogEvent = settings.Actions.RExec = settings.Actions.RKill = true;
    PublishAgentSettings(settings);
    // A short pause keeps the polls of a normal stop quick; the time-out cases poll at once.
    SetServicePollWait([this] {
      ++polls_;
      if (beforePoll_) {
        beforePoll_();
      } else {
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void TearDown() override {
    // Services outlive the agent that started them: end those a test left running.
    for (const std::string& folder : {run_, data_.File("far/run")}) {
      if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
          std::string name = e->d_name;
          if (name.size() < 4 || name.substr(name.size() - 4) != ".pid") continue;
          std::ifstream in(folder + "/" + name);
          long pid = 0;
          if (in >> pid && pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
        }
        closedir(dir);
      }
    }
    SetServicePollWait(nullptr);
    SetServiceApiLoadFails(false);
    HostFixture::TearDown();
  }
  virtual std::string ExtraIni() { return ""; }

  // The reply of "TEST-Service" with the elapsed time (line 3) replaced by "ms".
  std::string Service(const std::string& machine, const std::string& name, const std::string& mode,
                      const std::string& user = "") {
    TTestHostRec host;
    std::string reply;
    HandleService(reply, machine + "\n" + name + "\n" + user + "\n\n\n\n\n" + mode + "\n", host);
    std::string ms = GetLineN(reply, 3, false);
    if (GetLineN(reply, 1, false) == "200") {
      EXPECT_TRUE(!ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos) << reply;
      size_t at = reply.find('\n', reply.find('\n') + 1) + 1;
      reply.replace(at, ms.size(), "ms");
    }
    return reply;
  }
  std::string Action(void (*handler)(std::string&, const std::string&), const std::string& params) {
    std::string reply;
    handler(reply, params);
    return reply;
  }
  std::string List(const std::string& params) {
    std::string reply;
    HandleGetServicesList(reply, params);
    return reply;
  }
  void Start(const std::string& name) {
    std::string error;
    ASSERT_TRUE(ServiceControl("", name, kServiceStart, true, error)) << error;
  }

  // Waits until a started service's shell has given way to its program.
  void WaitForProgram(const std::string& service, const std::string& program) {
    std::ifstream in(run_ + "/" + service + ".pid");
    long pid = 0;
    ASSERT_TRUE(in >> pid);
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
          std::string name;
          return comm >> name && name == program;
        },
        10s));
  }

  std::string svc_, run_;
  std::atomic<int> polls_{0};
  std::function<void()> beforePoll_;  // in place of the short pause before each poll
  test::ProgramsStartedHere started;  // the programs that actions started end with the test
};

TEST_F(ServicesTest, ServiceTestModes) {
  Start("ok");
  const std::string missing = "The specified service does not exist as an installed service.";
  struct {
    std::string machine, name, mode, reply;
  } cases[] = {
      {"", "ok", "0", "200\n1\nms"},
      {"localhost", "OK", "1", "200\n1\nms"},
      {"", "stubborn", "0", "200\n0\nms"},   // stopped
      {"", "stubborn", "1", "200\n0\nms"},
      {"", "nosuch", "0", "200\n0\nms"},     // the manager answered: not running
      {"", "../svc/ok", "0", "200\n0\nms"},  // a path is no service name
      {"", "nosuch", "1", "301\n" + missing},
      {"", "ok", "abc", "200\n1\nms"},  // not a number: mode 0
      {"", "", "0", "501\nService name not specified"},
      {"", "ok", "3", "501\nWrong parameter"},
      {"", "ok", "-1", "501\nWrong parameter"},
      {"elsewhere", "ok", "0", "301\nThe RPC server is unavailable."},
      {"\\\\far", "remote", "1", "200\n0\nms"},
      // Mode 2 lists automatic services that do not run, through the management layer; 258
      // is mode 2 in one byte, and an empty exclusion list is accepted.
      {"", "", "258", "200\n0\nms\nstubborn"},
      {"", "stub*", "2", "200\n1\nms\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Service(c.machine, c.name, c.mode), c.reply) << c.machine << "|" << c.name << "|" << c.mode;
  }
}

TEST_F(ServicesTest, ServiceTestRefusals) {
  SetServiceApiLoadFails(true);
  EXPECT_EQ(Service("", "ok", "0"), "301\nCannot load advapi32.dll");
  SetServiceApiLoadFails(false);
  SetFlag(&TTestFlags::Service, false);
  EXPECT_EQ(Service("", "ok", "0"), "600\ntest is not allowed");
  EXPECT_EQ(List("\n\n\n\n\n\n14\n"), "600\noperation is not allowed");
}

TEST_F(ServicesTest, ServicesList) {
  Start("ok");
  EXPECT_EQ(List("\n\n\n\n\n\n14\n"),
            "200\nbadstart\tWIN32 OWN_PROCESS\tSTOPPED\tBad start%0D%0A"
            "ok\tWIN32 OWN_PROCESS\tRUNNING\tSleeping service%0D%0A"
            "stubborn\tWIN32 OWN_PROCESS\tSTOPPED\tStubborn service%0D%0A"
            "nf_tables\tKERNEL DRIVER\tRUNNING\tnf_tables%0D%0A");
  const std::string names = "200\nbadstart%0D%0Aok%0D%0Astubborn%0D%0Anf_tables%0D%0A";
  EXPECT_EQ(List("\n\n\n\n\n\n16\n"), names);
  EXPECT_EQ(List("\n\n\n\n\n\n64\n"), names);
  EXPECT_EQ(List("\n\n\n\n\n\nabc\n"), names);
  EXPECT_EQ(List("\n\n\n\n\n4"), names);  // fewer than seven lines: the flags are not read
  EXPECT_EQ(List("far\n\n\n\n\n\n4\n"), "200\nremote\tSTOPPED%0D%0A");
  EXPECT_EQ(List("elsewhere\n\n\n\n\n\n1\n"), "301\nCannot retrieve information");
  // 128: the automatic services through the management layer, as name, display name, state
  // and type.
  EXPECT_EQ(List("\n\n\n\n\n\n128\n"),
            "200\nok\tSleeping service\tRunning\tOwn Process%0D%0A"
            "stubborn\tStubborn service\tStopped\tOwn Process%0D%0A");
}

TEST_F(ServicesTest, ADriverIsTestedLikeAServiceButNeitherStoppedNorStarted) {
  EXPECT_EQ(Service("", "nf_tables", "0"), "200\n1\nms");
  EXPECT_EQ(Service("", "NF_TABLES", "1"), "200\n1\nms");
  EXPECT_EQ(Action(HandleActStopService, "\nnf_tables\n\n\n\n"),
            "301\n1 service was not stopped: nf_tables (Cannot stop service \"nf_tables\". The "
            "requested control is not valid for this service.)");
  EXPECT_EQ(Action(HandleActStartService, "\nnf_tables\n\n\n\n"),
            "301\n1 service was not started: nf_tables (Cannot start service \"nf_tables\". An "
            "instance of the service is already running.)");
  EXPECT_EQ(Service("", "nf_tables", "1"), "200\n1\nms");
  // Unloaded: stopped as a service that is not running.
  data_.Write("modules", "");
  EXPECT_EQ(Service("", "nf_tables", "0"), "200\n0\nms");
  EXPECT_EQ(List("\n\n\n\n\n\n1\n"), "200\nbadstart%0D%0Aok%0D%0Astubborn%0D%0A");
}

TEST_F(ServicesTest, StopThenStartThroughTheActions) {
  Start("ok");
  EXPECT_EQ(Action(HandleActStopService, "\nok\n\n\n\n"), "200\n");
  EXPECT_EQ(Service("", "ok", "1"), "200\n0\nms");
  EXPECT_EQ(Action(HandleActStartService, "\n\"ok\"\n\n\n\n"), "200\n");
  EXPECT_EQ(Service("", "ok", "1"), "200\n1\nms");
  EXPECT_EQ(Action(HandleActRestartService, "\nok\n\n\n\n1\n"), "200\n");
  EXPECT_EQ(Service("", "ok", "1"), "200\n1\nms");
}

TEST_F(ServicesTest, FailureTextsNameTheFailedServicesAndTheLastError) {
  const std::string missing =
      "(Cannot open service \"nosuch\". The specified service does not exist as an installed "
      "service.)";
  Start("ok");
  // The reason in parentheses is that of the last service in the list; when that one worked,
  // there is none.
  EXPECT_EQ(Action(HandleActStartService, "\nok, nosuch\n\n\n\n"),
            "301\n2 services were not started: ok, nosuch " + missing);
  EXPECT_EQ(Action(HandleActStartService, "\nnosuch%0D%0A'ok'\n\n\n\n"),
            "301\n2 services were not started: nosuch, ok (Cannot start service \"ok\". An "
            "instance of the service is already running.)");
  EXPECT_EQ(Action(HandleActStopService, "\nnosuch,ok\n\n\n\n"),
            "301\n1 service was not stopped: nosuch");
  EXPECT_EQ(Action(HandleActStartService, "\nnosuch,ok\n\n\n\n"),
            "301\n1 service was not started: nosuch");
  EXPECT_EQ(Action(HandleActStopService, "\nok,nosuch\n\n\n\n"),
            "301\n1 service was not stopped: nosuch " + missing);
  EXPECT_EQ(Action(HandleActRestartService, "\nstubborn\n\n\n\n1\n"),
            "301\n1 service was not restarted: stubborn (Service \"stubborn\" was stopped prior "
            "to action execution.)");
  EXPECT_EQ(Service("", "stubborn", "1"), "200\n0\nms") << "nothing was started";
}

TEST_F(ServicesTest, WaitsEndAfterSixtyOnePolls) {
  beforePoll_ = [] {};
  Start("stubborn");
  WaitForProgram("stubborn", "sleep");
  polls_ = 0;
  EXPECT_EQ(Action(HandleActStopService, "\nstubborn\n\n\n\n"),
            "301\n1 service was not stopped: stubborn (Cannot stop service \"stubborn\". Timeout "
            "(60 sec) expired)");
  EXPECT_EQ(polls_, 61);
  // Each poll of the start comes after the program has ended.
  beforePoll_ = [] {
    WaitUntil(
        [] {
          platform::TServiceStatus status;
          return QueryServiceState("", "badstart", status) == 0 &&
                 status.FState == platform::SERVICE_STOPPED;
        },
        10s);
  };
  polls_ = 0;
  EXPECT_EQ(Action(HandleActStartService, "\nbadstart\n\n\n\n"),
            "301\n1 service was not started: badstart (Cannot start service \"badstart\". "
            "Timeout (60 sec) expired)");
  EXPECT_EQ(polls_, 61);
  beforePoll_ = [] {};
  // A restart whose stop times out still tries the start, which decides: the service is
  // still running, so the start fails.
  EXPECT_EQ(Action(HandleActRestartService, "\nstubborn\n\n\n\n"),
            "301\n1 service was not restarted: stubborn (Cannot start service \"stubborn\". An "
            "instance of the service is already running.)");
}

TEST_F(ServicesTest, ExternalCommand) {
  const std::string marker = data_.File("started");
  // The marker's path goes to the shell as its $0, a word of the agent's command line.
  struct {
    std::string params, reply;
  } cases[] = {
      {"/bin/sh -c \"exit 7\"\n\n0\n10000\n", "200\n7"},
      {"/bin/sh -c \"echo x > \\\"$0\\\"\" " + CommandLineWord(marker) + "\n\n0\n-1\n", "200\n0"},
      {"/bin/sh -c \"echo x > \\\"$0\\\"2\" " + CommandLineWord(marker) + "\n\n0\n0xFFFFFFFF\n",
       "200\n0"},  // also -1
      {"/bin/true\n\n0\nabc\n", "501\nWrong parameter"},
      {"/bin/true\n\nx\n10\n", "501\nWrong parameter"},
      {"\n\n0\n10\n", "501\nCommand line to execute is not specified"},
      {"/nonexistent/prog\n\n0\n10000\n",
       "301\nCannot execute command \"/nonexistent/prog\". No such file or directory"},
      {"/bin/sleep 30\n/nonexistent\n0\n200\n",
       "301\nApplication did not terminate within specified time"},
  };
  for (const auto& c : cases) EXPECT_EQ(Action(HandleActExternalCmd, c.params), c.reply) << c.params;
  // Started without waiting: the programs ran all the same.
  EXPECT_TRUE(WaitUntil([&] { return access(marker.c_str(), F_OK) == 0; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return access((marker + "2").c_str(), F_OK) == 0; }, 10s));
}

TEST_F(ServicesTest, RemoteProcessesStartAndEnd) {
  std::string started = Action(HandleActRExec, "\n/bin/sleep 30\n\n\n\n");
  ASSERT_EQ(GetLineN(started, 1, false), "200") << started;
  std::string first = GetLineN(started, 2, false);
  std::string second = GetLineN(Action(HandleActRExec, "localhost\n/bin/sleep 30\n/\n\n\n"), 2, false);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Action(HandleActRExec, "\n\n\n\n\n"), "501\nCommand line to execute is not specified");
  EXPECT_EQ(Action(HandleActRKill, "\nhandle=" + first + "\n\n\n"), "200\n1 process terminated");
  std::string third = GetLineN(Action(HandleActRExec, "\n/bin/sleep 30\n\n\n\n"), 2, false);
  EXPECT_EQ(Action(HandleActRKill, "\nProcessId=" + second + " or ProcessId=" + third + "\n\n\n"),
            "200\n2 processeses terminated");
  // Neither the init process nor the agent itself is ever ended.
  EXPECT_EQ(Action(HandleActRKill, "\nhandle=1\n\n\n"),
            "301\nCannot terminate process (handle=1). Access denied");
  EXPECT_EQ(Action(HandleActRKill, "\nhandle=" + std::to_string(getpid()) + "\n\n\n"),
            "301\nCannot terminate process (handle=" + std::to_string(getpid()) +
                "). Access denied");
  EXPECT_EQ(Action(HandleActRKill, "\n\n\n\n"), "501\nParameter missed");
}

TEST_F(ServicesTest, DisabledActions) {
  PublishAgentSettings(TAgentSettings());
  for (auto handler : {HandleActExternalCmd, HandleActRExec, HandleActRKill, HandleActStopService,
                       HandleActStartService, HandleActRestartService, HandleActReboot,
                       HandleActRemoteReboot, HandleActLogEvent}) {
    EXPECT_EQ(Action(handler, "\nok\n\n\n\n"), "600\noperation is not allowed");
  }
}

class PowerActionsTest : public ServicesTest {
 protected:
  std::string ExtraIni() override {
    script_ = data_.Write("record.sh", "#!/bin/sh\necho \"$@\" > \"$0.out\"\n");
    chmod(script_.c_str(), 0755);
    // The agent splits the commands into words itself: the path is one in its quoting.
    const std::string program = CommandLineWord(script_);
    return "[Power]\r\nReboot=" + program + " reboot\r\nRemote=" + program +
           " {machine} {timeout} {reboot} {force}\r\n";
  }
  std::string Recorded() {
    std::string text = ReadFile(script_ + ".out");
    unlink((script_ + ".out").c_str());
    return text;
  }
  std::string script_;
};

TEST_F(PowerActionsTest, LocalAndRemoteReboot) {
  EXPECT_EQ(Action(HandleActReboot, "1\n0\n"), "200\nRebooting local computer initiated");
  EXPECT_EQ(Recorded(), "reboot\n");
  EXPECT_EQ(Action(HandleActReboot, "x\n0\n"), "501\nWrong parameter");
  EXPECT_EQ(Action(HandleActReboot, "4\n0\n"),
            "301\nCannot reboot local computer. The parameter is incorrect.");
  // Defaults: 30 seconds, and no restart unless line 4 is "0".
  EXPECT_EQ(Action(HandleActRemoteReboot, "srv1\nbye\n\n\n\n"), "200\nRebooting computer srv1 initiated");
  EXPECT_EQ(Recorded(), "srv1 30 0 0\n");
  EXPECT_EQ(Action(HandleActRemoteReboot, "srv1\nbye\n5\n0\n1\n"), "200\nRebooting computer srv1 initiated");
  EXPECT_EQ(Recorded(), "srv1 5 1 1\n");
}

// A registry that registers the source "Installed" with message files of its own and the
// source "Plain" without.
class EventSources final : public platform::TRegistryStore {
 public:
  bool KeyExists(platform::THKey, const std::string& path) const override {
    return Keys().count(LocaleLower(path)) != 0;
  }
  std::optional<platform::TRegValue> ReadValue(platform::THKey, const std::string& path,
                                               const std::string& name) const override {
    if (LocaleLower(path) != LocaleLower(std::string(kBase) + "\\application\\installed") ||
        LocaleLower(name) != "eventmessagefile") {
      return std::nullopt;
    }
    return platform::TRegValue{platform::TRegValueType::String, "installed.msg", 0};
  }
  std::vector<std::string> SubKeys(platform::THKey, const std::string& path) const override {
    if (LocaleLower(path) == LocaleLower(kBase)) return {"Application", "System"};
    return {};
  }
  std::vector<std::string> ValueNames(platform::THKey, const std::string&) const override {
    return {};
  }

 private:
  static constexpr const char* kBase = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
  static const std::set<std::string>& Keys() {
    static const std::set<std::string> keys = {
        LocaleLower(std::string(kBase)), LocaleLower(std::string(kBase) + "\\Application"),
        LocaleLower(std::string(kBase) + "\\System"),
        LocaleLower(std::string(kBase) + "\\Application\\Installed"),
        LocaleLower(std::string(kBase) + "\\System\\Plain")};
    return keys;
  }
};

class LogEventTest : public ServicesTest {
 protected:
  std::string ExtraIni() override {
    store_ = Dir("events");
    return "[Misc]\r\n";
  }
  void SetUp() override {
    ServicesTest::SetUp();
    TAgentSettings settings = *AgentSettings();
    settings.EventStoreFolder = store_;
    PublishAgentSettings(settings);
    platform::SetRegistryStore(std::make_shared<EventSources>());
  }
  // The records of a log of the store.
  std::vector<platform::TEventRecord> Records(const std::string& log) {
    std::vector<platform::TEventRecord> out;
    std::unique_ptr<platform::TEventLogFile> file;
    if (platform::TEventLogFile::Open(store_ + "/" + log + ".evt", file) != platform::kEvtOk) return out;
    for (uint32_t n = file->Oldest(); n - file->Oldest() < file->Count(); ++n) {
      std::string_view raw;
      platform::TEventRecord r;
      if (file->ReadRaw(n, raw) == platform::kEvtOk && platform::DecodeEventRecord(raw, r)) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::string store_;
};

TEST_F(LogEventTest, WritesEntriesOfSourcesThatCannotBeForged) {
  EXPECT_EQ(Action(HandleActLogEvent, "\n\nNightly\n7\n3\n1234\nline 1%0D%0Aline 2\n\n\n"),
            "200\n Event has been logged on local computer.");
  auto app = Records("Application");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0].FEventType, 0) << "type 7 is written as type 0";
  EXPECT_EQ(app[0].FEventID, 1234u);
  EXPECT_EQ(app[0].FCategory, 3);
  EXPECT_EQ(app[0].FSource, u"Nightly");
  ASSERT_EQ(app[0].FStrings.size(), 1u);
  EXPECT_EQ(app[0].FStrings[0], u"line 1\r\nline 2");

  // A source registered without message files writes into the log it is registered under.
  EXPECT_EQ(Action(HandleActLogEvent, "\n\nPlain\n1\n0\n5\nx\n\n\n"),
            "200\n Event has been logged on local computer.");
  ASSERT_EQ(Records("System").size(), 1u);
  EXPECT_EQ(Records("System")[0].FEventType, platform::EVENTLOG_WARNING_TYPE);

  // An installed program's source is refused.
  EXPECT_EQ(Action(HandleActLogEvent, "\n\nInstalled\n2\n0\n5\nforged\n\n\n"),
            "301\nCannot open NT Event Log on local computer.\r\nPermission denied");
  EXPECT_EQ(Records("Application").size(), 1u);
  EXPECT_EQ(Action(HandleActLogEvent, "elsewhere\n\nPlain\n2\n0\n5\nx\n\n\n"),
            "301\nCannot open NT Event Log on elsewhere.\r\nThe RPC server is unavailable.");
  for (const char* bad : {"\n\nNightly\nx\n0\n5\nm\n", "\n\nNightly\n1\nx\n5\nm\n",
                          "\n\nNightly\n1\n0\nx\nm\n"}) {
    EXPECT_EQ(Action(HandleActLogEvent, bad), "501\nWrong parameter") << bad;
  }
}

class LogEventAllowListTest : public LogEventTest {
 protected:
  std::string ExtraIni() override { return LogEventTest::ExtraIni() + "[LogEvent]\r\nSources=Inst*, Backup\r\n"; }
};

TEST_F(LogEventAllowListTest, OnlyListedSourcesAreWritten) {
  EXPECT_EQ(Action(HandleActLogEvent, "\n\nInstalled\n2\n0\n5\nallowed\n\n\n"),
            "200\n Event has been logged on local computer.");
  EXPECT_EQ(Action(HandleActLogEvent, "\n\nbackup\n2\n0\n5\nallowed\n\n\n"),
            "200\n Event has been logged on local computer.");
  EXPECT_EQ(Action(HandleActLogEvent, "\n\nNightly\n2\n0\n5\nrefused\n\n\n"),
            "301\nCannot open NT Event Log on local computer.\r\nPermission denied");
  EXPECT_EQ(Records("Application").size(), 2u);
}

}  // namespace
