#include "passive/passive_app.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/zt_ip.h"
#include "core/agent_log.h"
#include "core/handlers.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "passive/passive_form.h"
#include "passive/passive_settings.h"
#include "platform/ini_file.h"
#include "platform/main_loop.h"
#include "platform/os_process.h"

namespace orvik {

namespace {

constexpr const char* kSetupText = "Please, use configuration program to setup agent parameters";
constexpr const char* kMultipleInstances =
    "Orvik can not be launched in multiple instances from the same installation folder.\r\n\r\n"
    "If you need to run a second instance of the agent, then make a copy of Orvik-Win folder "
    "with all the files in it and use it to launch the second instance of Orvik. Set the second "
    "Orvik to use different TCP port.";

std::mutex& RegistrationsLock() {
  static auto* m = new std::mutex();
  return *m;
}

std::vector<std::function<void()>>& Registrations() {
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}

// A message box of the windowed program: shown on standard error.
void ShowMessage(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

constexpr const char* kWinsockText =
    "Winsock init error: cannot initialize neither wsock32.dll nor ws2_32.dll! Please make sure "
    "you have TCP/IP protocol installed";

// Host names may carry the family suffixes from here on; the socket library needs no start.
bool CheckWinsock() {
  HostSuffixSwitch = true;
  return StartWinSock();
}

void WriteAgentInfo() {
  try {
    TAgentStatusRec rec = AgentStatusSnapshot();
    platform::TIniFile ini(SettingsFileName());
    ini.Update([&](platform::TIniDocument& doc) {
      const std::string& fn = ini.FileName();
      doc.WriteString("AgentInfo", "Name", ORVIK_SHORTSTR_GET(rec, AgentName), fn);
      doc.WriteString("AgentInfo", "Platform", ORVIK_SHORTSTR_GET(rec, Platform), fn);
      doc.WriteString("AgentInfo", "Version", ORVIK_SHORTSTR_GET(rec, Version), fn);
      doc.WriteString("AgentInfo", "Developer", ORVIK_SHORTSTR_GET(rec, Developer), fn);
    });
  } catch (...) {
    // Errors are ignored: the configuration program reads what is there.
  }
}

void StartConfigProgram() {
  const std::string folder = ProgramFolder();
  platform::TSpawnOptions options;
  options.FFolder = folder;
  pid_t pid = -1;
  if (platform::SpawnProcess({folder + "orvik_cfg.exe", "/passiveorvik"}, options, pid) == 0) {
    platform::ReapInBackground(pid);
  }
}

// Starts the program again with the same parameters: a service replaces its own process image
// (so a supervisor keeps the same process), a windowed program starts a new process and ends.
void RestartProgram(const std::vector<std::string>& args, const TPassiveAppOptions& options,
                    bool serviceMode) {
  std::vector<std::string> argv;
  argv.push_back("/proc/self/exe");
  argv.insert(argv.end(), args.begin(), args.end());
  if (!options.ProgramFolder.empty()) {
    argv.push_back("--program-folder");
    argv.push_back(options.ProgramFolder);
  }
  if (serviceMode) {
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::fflush(nullptr);
    ::execv("/proc/self/exe", raw.data());
    WriteAgentLog(AgentSettings()->ServiceName,
                  std::string("Cannot restart the agent: ") + std::strerror(errno), 5);
    return;
  }
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) argv[0].assign(exe, static_cast<std::size_t>(n));
  platform::TSpawnOptions spawn;
  spawn.FFolder = ProgramFolder();
  spawn.FNewSession = false;
  pid_t pid = -1;
  platform::SpawnProcess(argv, spawn, pid);
}

}  // namespace

TPassiveAppOptions ParsePassiveAppOptions(std::vector<std::string>& args) {
  TPassiveAppOptions options;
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

void AddPassiveHandlerRegistration(std::function<void()> registration) {
  std::lock_guard<std::mutex> g(RegistrationsLock());
  Registrations().push_back(std::move(registration));
}

int RunPassiveAgent(const std::vector<std::string>& args, const TPassiveAppOptions& options) {
  InitSettingsUnit();
  if (!options.ProgramFolder.empty()) SetProgramFolder(options.ProgramFolder);
  SetSettingsLayout(PassiveSettingsLayout());
  InitAgentStatus(false);

  const std::string first = args.empty() ? std::string() : args[0];
  if (first == "/info") {
    WriteAgentInfo();
    return 0;
  }

  LoadAgentSettings(false);
  SetFlagReader(AgentFlagByKey);
  std::vector<std::function<void()>> registrations;
  {
    std::lock_guard<std::mutex> g(RegistrationsLock());
    registrations = Registrations();
  }
  for (auto& reg : registrations) reg();

  const bool serviceMode = first == "/service";
  ServiceMode = serviceMode;
  {
    std::lock_guard<std::mutex> g(AgentStatusLock());
    AgentStatusRec().ServiceFlag = serviceMode ? 1 : 0;
    AgentStatusRec().Active = 1;
  }

  if (!CheckWinsock()) {
    if (!serviceMode) {
      ShowMessage(kWinsockText);
      return 1;
    }
    WriteAgentLog(AgentSettings()->ServiceName, kWinsockText, 5);
  }

  auto& loop = platform::MainLoop();
  auto form = std::make_shared<TSrvForm>(serviceMode);
  form->FormCreate();
  TAgentSettingsPtr s = AgentSettings();

  if (serviceMode) {
    if (s->Port != 0) {
      form->Listener().SetPort(s->Port);
      if (!form->Listener().Open()) {
        WriteAgentLog(
            s->ServiceName,
            "Error: cannot open port #" + std::to_string(s->Port) + ". Probably port in use", 5);
      }
    } else {
      WriteAgentLog(s->ServiceName, kSetupText, 5);
    }
  } else {
    if (s->Port == 0 || s->Password.empty()) {
      ShowMessage(kSetupText);
      StartConfigProgram();
      return 0;
    }
    form->Listener().SetPort(s->Port);
    if (!form->Listener().Open()) {
      if (first != "/silent") ShowMessage(kMultipleInstances);
      return 1;
    }
  }

  bool restart = false;
  form->SetOnClose([&loop] { loop.Stop(); });
  form->SetOnRestart([&loop, &restart] {
    restart = true;
    loop.Stop();
  });
  loop.OnSignal(SIGTERM, [&loop](int) { loop.Stop(); });
  loop.OnSignal(SIGINT, [&loop](int) { loop.Stop(); });
  form->StartTimer();
  loop.Run();
  form->ServiceStop();
  if (restart) RestartProgram(args, options, serviceMode);
  return 0;
}

}  // namespace orvik
