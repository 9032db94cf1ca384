#include "core/active_app.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "common/zt_win.h"
#include "core/active_form.h"
#include "core/agent_log.h"
#include "core/cfg_channel.h"
#include "core/handlers.h"
#include "core/servsprt.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "core/vr_client.h"
#include "core/workers.h"
#include "platform/ini_file.h"
#include "platform/main_loop.h"
#include "platform/os_process.h"

namespace orvik {

namespace {

constexpr const char* kSetupText = "Please, use configuration program to setup agent parameters";
constexpr const char* kRegisterError = "Error: cannot register window message";
// The configuration program beside the agent (no ".exe" on this platform).
constexpr const char* kConfigProgram = "orvik_cfg";

std::mutex& RegistrationsLock() {
  static auto* m = new std::mutex();
  return *m;
}

std::vector<std::function<void()>>& Registrations() {
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}

// A message box of the windowed program: one line on standard error.
void ShowMessage(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void WriteAgentInfo() {
  try {
    TAgentStatusRec rec = AgentStatusSnapshot();
    platform::TIniFile ini(SettingsFileName());
    ini.Update([&](platform::TIniDocument& doc) {
      const std::string& fn = ini.FileName();
      doc.WriteString("ActiveAgentInfo", "Name", ORVIK_SHORTSTR_GET(rec, AgentName), fn);
      doc.WriteString("ActiveAgentInfo", "Platform", ORVIK_SHORTSTR_GET(rec, Platform), fn);
      doc.WriteString("ActiveAgentInfo", "Version", ORVIK_SHORTSTR_GET(rec, Version), fn);
      doc.WriteString("ActiveAgentInfo", "Developer", ORVIK_SHORTSTR_GET(rec, Developer), fn);
    });
  } catch (...) {
    // Nothing to report to: the configuration program reads what is there.
  }
}

// Starts the configuration program without a shell; the path is quoted so that a folder with
// blanks stays one argument.
bool StartConfigProgram() {
  const std::string folder = ProgramFolder();
  std::string commandLine = "\"" + folder + kConfigProgram + "\" /activeorvik";
  if (StartProcess(linkutil::AnsiToUtf16(commandLine), linkutil::AnsiToUtf16(folder), false,
                   SW_SHOWNORMAL)) {
    return true;
  }
  WriteAgentLog(AgentSettings()->ServiceName,
                std::string("Cannot start application ") + folder + kConfigProgram, 5);
  return false;
}

std::string ThisProgram() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> RestartArgv(const std::vector<std::string>& args,
                                     const TActiveAppOptions& options) {
  std::vector<std::string> argv{ThisProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!options.ProgramFolder.empty()) {
    argv.push_back("--program-folder");
    argv.push_back(options.ProgramFolder);
  }
  return argv;
}

// A windowed agent starts a new process in the program folder and then closes. Its message
// socket is given up first, so that the new process can take it over.
bool RestartAsNewProcess(const std::vector<std::string>& args, const TActiveAppOptions& options) {
  CfgChannel().Close();
  platform::TSpawnOptions spawn;
  spawn.FFolder = ProgramFolder();
  spawn.FNewSession = false;
  pid_t pid = -1;
  int rc = platform::SpawnProcess(RestartArgv(args, options), spawn, pid);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  platform::ReapInBackground(pid);
  return true;
}

// A service replaces its own process image: the service manager keeps tracking the same
// process, which starts afresh with the same parameters. No descriptor of ours survives.
bool RestartInPlace(const std::vector<std::string>& args, const TActiveAppOptions& options) {
  CfgChannel().Broadcast(kCfgMsgStopped, 0);
  std::vector<std::string> argv = RestartArgv(args, options);
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(dir);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::fflush(nullptr);
  ::execv(argv[0].c_str(), raw.data());
  return false;
}

void ConnectFromSettings(TVRClient& link, const std::string& host, std::int32_t port,
                         const TAgentSettings& s) {
  link.Connect(host, static_cast<std::uint16_t>(port), s.Timeout, s.agentName, s.Password);
}

// The status window on a terminal: drawn again whenever its text changes.
std::function<void()> TerminalView(const std::shared_ptr<TActiveForm>& form) {
  auto last = std::make_shared<std::string>();
  std::weak_ptr<TActiveForm> weak = form;
  return [weak, last] {
    auto f = weak.lock();
    if (!f) return;
    std::string text = f->Render();
    if (text == *last) return;
    *last = text;
    std::string out = "\x1b[H\x1b[2J" + text;
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
  };
}

}  // namespace

TActiveAppOptions ParseActiveAppOptions(std::vector<std::string>& args) {
  TActiveAppOptions options;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--program-folder" && i + 1 < args.size()) {
      options.ProgramFolder = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
  if (options.ProgramFolder.empty()) {
    if (const char* env = std::getenv("ORVIK_PROGRAM_FOLDER")) options.ProgramFolder = env;
  }
  return options;
}

void AddHandlerRegistration(std::function<void()> registration) {
  std::lock_guard<std::mutex> g(RegistrationsLock());
  Registrations().push_back(std::move(registration));
}

bool InitWinsockAndClients() {
  auto server = std::make_shared<TVRClient>(false);
  auto manager = std::make_shared<TVRClient>(true);
  SetLinks(server, manager);
  return true;
}

int RunActiveAgent(const std::vector<std::string>& args, const TActiveAppOptions& options) {
  InitSettingsUnit();
  if (!options.ProgramFolder.empty()) SetProgramFolder(options.ProgramFolder);
  InitAgentStatus(true);

  const std::string first = args.empty() ? std::string() : args[0];
  if (first == "/info") {
    WriteAgentInfo();
    return 0;
  }
  const bool serviceMode = first == "/service";
  bool silent = false;
  const TServiceAction serviceAction =
      serviceMode ? ServiceActionFromArgs({args.begin() + 1, args.end()}, silent)
                  : TServiceAction::Run;
  if (serviceAction != TServiceAction::Run) {
    LoadAgentSettings(false);
    TAgentSettingsPtr s = AgentSettings();
    return RunServiceInstaller(serviceAction, silent, s->ServiceName, s->ServiceDisplayName);
  }

  const std::uint32_t messageId = RegisterAgentMessage();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "/delay") {
      char* end = nullptr;
      long ms = std::strtol(args[i + 1].c_str(), &end, 10);
      if (end == args[i + 1].c_str() || *end != 0 || ms < 0) ms = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (args[i] == "/agentname") {
      SetAgentNameOverride(args[i + 1]);
    }
  }

  LoadAgentSettings(false);
  {
    TAgentSettingsPtr s = AgentSettings();
    if (s->FullAccess && (s->ManagerPort == 0 || s->ManagerHost.empty())) {
      TAgentSettings copy = *s;
      copy.FullAccess = false;
      PublishAgentSettings(std::move(copy));
    }
  }
  SetFlagReader(AgentFlagByKey);
  std::vector<std::function<void()>> registrations;
  {
    std::lock_guard<std::mutex> g(RegistrationsLock());
    registrations = Registrations();
  }
  for (auto& reg : registrations) reg();

  ServiceMode = serviceMode;
  {
    std::lock_guard<std::mutex> g(AgentStatusLock());
    AgentStatusRec().ServiceFlag = serviceMode ? 1 : 0;
    AgentStatusRec().Active = 1;
  }
  auto& loop = platform::MainLoop();
  TAgentSettingsPtr s = AgentSettings();

  if (!serviceMode && messageId == 0) {
    ShowMessage(kRegisterError);
    return 1;
  }
  if (serviceMode && messageId == 0) WriteAgentLog(s->ServiceName, kRegisterError, 5);

  std::unique_ptr<TOrvikService> service;
  if (serviceMode) {
    service = std::make_unique<TOrvikService>(s->ServiceName, s->ServiceDisplayName);
    service->Broadcast = [](int code) { CfgChannel().Broadcast(code, 0); };
  }
  InitWinsockAndClients();

  TActiveForm::THooks hooks;
  hooks.Close = [&loop] { loop.Stop(); };
  hooks.StopService = [] {
    if (TOrvikService* current = CurrentService()) current->RequestStop();
  };
  hooks.Restart = [&args, &options, serviceMode] {
    return serviceMode ? RestartInPlace(args, options) : RestartAsNewProcess(args, options);
  };
  hooks.StartConfigProgram = StartConfigProgram;
  hooks.ShowMessage = ShowMessage;
  hooks.Broadcast = [](int code) { CfgChannel().Broadcast(code, 0); };
  hooks.SetConfigWindow = [](const std::string& address) {
    CfgChannel().SetConfigAddress(address);
  };
  auto form = std::make_shared<TActiveForm>(serviceMode, hooks);
  if (!serviceMode && ::isatty(STDOUT_FILENO)) form->SetDrawHook(TerminalView(form));
  form->FormCreate(args);

  std::weak_ptr<TActiveForm> weakForm = form;
  CfgChannel().StartReceiving([weakForm](const TCfgMessage& m) {
    platform::MainLoop().Post([weakForm, m] {
      if (auto f = weakForm.lock()) f->AppMessage(m);
    });
  });

  auto server = ServerLink();
  auto manager = ManagerLink();
  int rc = 0;
  if (serviceMode) {
    service->ServiceStopProc = [&form](TOrvikService&) { form->ServiceStop(); };
    if (s->Port != 0 && !s->vrHost.empty()) {
      ConnectFromSettings(*server, s->vrHost, s->Port, *s);
    } else {
      WriteAgentLog(s->ServiceName, kSetupText, 5);
    }
    if (s->FullAccess) {
      manager->Start();
      ConnectFromSettings(*manager, s->ManagerHost, s->ManagerPort, *s);
    }
    form->StartTimer();
    service->Run(loop);
  } else if (s->Port != 0 && !s->Password.empty()) {
    ConnectFromSettings(*server, s->vrHost, s->Port, *s);
    if (s->FullAccess) {
      manager->Start();
      ConnectFromSettings(*manager, s->ManagerHost, s->ManagerPort, *s);
    }
    // A signal is the user's confirmed close.
    loop.OnSignal(SIGTERM, [&form](int) { form->CloseForm(true); });
    loop.OnSignal(SIGINT, [&form](int) { form->CloseForm(true); });
    form->FormActivate();
    form->StartTimer();
    loop.Run();
  } else {
    ShowMessage(kSetupText);
    StartConfigProgram();
  }
  form->StopTimer();
  CfgChannel().Close();
  return rc;
}

bool StopActiveAgent() {
  auto server = ServerLink();
  auto manager = ManagerLink();
  if (server) server->Terminate(3000);
  if (manager) manager->Terminate(3000);
  return WaitForWorkers(std::chrono::milliseconds(2000));
}

}  // namespace orvik
