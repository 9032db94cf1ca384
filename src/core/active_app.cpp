#include "core/active_app.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/agent_log.h"
#include "core/handlers.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "core/vr_client.h"
#include "core/workers.h"
#include "platform/main_loop.h"

namespace orvik {

namespace {

constexpr double kTwoSeconds = 2.0 / 86400.0;

std::mutex& RegistrationsLock() {
  static auto* m = new std::mutex();
  return *m;
}

std::vector<std::function<void()>>& Registrations() {
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}

// The enable flags of the handler stand-ins, read from the current settings by key.
bool FlagByKey(bool actionSection, const std::string& key) {
  TAgentSettingsPtr s = AgentSettings();
  if (actionSection) {
    for (const auto& def : ActionFlagDefs) {
      if (key == def.Key) return s->Actions.*(def.Field);
    }
    return false;
  }
  for (const auto& def : TestFlagDefs) {
    if (key == def.Key) return s->Tests.*(def.Field);
  }
  return false;
}

double TimeOfDay(double dateTime) { return dateTime - static_cast<long long>(dateTime); }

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

void StartActiveAgent(const TActiveAppOptions& options) {
  InitSettingsUnit();
  if (!options.ProgramFolder.empty()) SetProgramFolder(options.ProgramFolder);
  InitAgentStatus(true);
  SetInstanceId(MakeInstanceId(TimeOfDay(linkutil::NowDateTime())));
  LoadAgentSettings(false);

  SetFlagReader(FlagByKey);
  std::vector<std::function<void()>> registrations;
  {
    std::lock_guard<std::mutex> g(RegistrationsLock());
    registrations = Registrations();
  }
  for (auto& reg : registrations) reg();

  auto server = std::make_shared<TVRClient>(false);
  auto manager = std::make_shared<TVRClient>(true);
  SetLinks(server, manager);
  server->Start();
  manager->Start();
  // The first tick runs once the loop runs: the links' main-thread steps wait for it.
  platform::MainLoop().Post(ActiveAgentTick);
}

void ActiveAgentTick() {
  double quit = QuitRequestTime.load();
  if (quit > 1.0 && linkutil::NowDateTime() - quit > kTwoSeconds) {
    platform::MainLoop().Stop();
    return;
  }
  auto server = ServerLink();
  if (!server) return;
  TAgentSettingsPtr s = AgentSettings();
  if (s->vrHost.empty()) return;
  bool changed = server->Host() != s->vrHost || server->Port() != s->Port ||
                 server->AgentName() != s->agentName || server->Password() != s->Password;
  if (changed) {
    server->Disconnect(0);
    server->Connect(s->vrHost, static_cast<std::uint16_t>(s->Port), s->Timeout, s->agentName,
                    s->Password);
  } else if (server->LinkOff() && !server->IsConnected()) {
    server->Connect(s->vrHost, static_cast<std::uint16_t>(s->Port), s->Timeout, s->agentName,
                    s->Password);
  }
}

void RunActiveAgent() {
  auto& loop = platform::MainLoop();
  loop.OnSignal(SIGTERM, [&loop](int) { loop.Stop(); });
  loop.OnSignal(SIGINT, [&loop](int) { loop.Stop(); });
  auto timer = loop.SetTimer(std::chrono::milliseconds(500), ActiveAgentTick);
  loop.Run();
  loop.KillTimer(timer);
}

bool StopActiveAgent() {
  auto server = ServerLink();
  auto manager = ManagerLink();
  if (server) server->Terminate(3000);
  if (manager) manager->Terminate(3000);
  return WaitForWorkers(std::chrono::milliseconds(2000));
}

}  // namespace orvik
