#include "active/active_app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "active/active_form.h"
#include "core/agent_log.h"
#include "core/config_channel.h"
#include "core/handlers.h"
#include "core/service_mode.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "active/outgoing_links.h"
#include "active/workers.h"
#include "common/name_resolution.h"
#include "platform/child_run.h"
#include "platform/main_loop.h"

namespace orvik {

namespace {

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

bool InitWinsockAndClients() {
  auto server = std::make_shared<TVRClient>(false);
  auto manager = std::make_shared<TVRClient>(true);
  SetLinks(server, manager);
  return true;
}

namespace {

std::vector<std::function<void(const std::shared_ptr<TActiveForm>&)>>& FormCreatedHooks() {
  static std::vector<std::function<void(const std::shared_ptr<TActiveForm>&)>> hooks;
  return hooks;
}

std::vector<std::function<void()>>& StopHooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

}  // namespace

void AddFormCreatedHook(std::function<void(const std::shared_ptr<TActiveForm>&)> hook) {
  FormCreatedHooks().push_back(std::move(hook));
}

void AddStopHook(std::function<void()> hook) { StopHooks().push_back(std::move(hook)); }

int RunActiveAgent(const std::vector<std::string>& args, const TAgentAppOptions& options) {
  int exitCode = 0;
  if (AgentStartupEnds(args, options, true, exitCode)) return exitCode;
  const bool serviceMode = !args.empty() && args[0] == "/service";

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

  if (!LoadStartupSettings()) {
    CfgChannel().Close();
    return 1;
  }
  {
    TAgentSettingsPtr s = AgentSettings();
    if (s->FullAccess && (s->ManagerPort == 0 || s->ManagerHost.empty())) {
      TAgentSettings copy = *s;
      copy.FullAccess = false;
      PublishAgentSettings(std::move(copy));
    }
  }
  SetFlagReader(AgentFlagByKey);
  RunHandlerRegistrations();
  MarkServiceMode(serviceMode);
  CheckAgentLogs();
  StartAgentChildRecord("orvik_active");
  // The names DNS gives this machine are learnt beside the requests, from before the login on.
  StartOwnNameLearning([](const std::string& line) { WriteAgentLog("Resolver", line, 5); });
  auto& loop = platform::MainLoop();
  TAgentSettingsPtr s = AgentSettings();

  if (messageId == 0 && ReportRegisterError(serviceMode) != 0) return 1;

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
  hooks.StartConfigProgram = [] { return StartConfigProgram("/activeorvik"); };
  hooks.ShowMessage = ShowMessage;
  hooks.Broadcast = [](int code) { CfgChannel().Broadcast(code, 0); };
  hooks.SetConfigWindow = [](const std::string& address) {
    CfgChannel().SetConfigAddress(address);
  };
  auto form = std::make_shared<TActiveForm>(serviceMode, hooks);
  if (!serviceMode && ::isatty(STDOUT_FILENO)) form->SetDrawHook(TerminalView(form));
  form->FormCreate(args);
  for (const auto& hook : FormCreatedHooks()) hook(form);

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
    ReportMissingServiceSettings();
    if (s->Port != 0 && !s->vrHost.empty()) {
      ConnectFromSettings(*server, s->vrHost, s->Port, *s);
    } else {
      ReportStartProblem(kSetupText);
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
    // A signal is the user's confirmed close (a hang-up too: the terminal has gone).
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
      loop.OnSignal(signo, [&form](int) { form->CloseForm(true); });
    }
    form->FormActivate();
    form->StartTimer();
    loop.Run();
  } else {
    rc = WindowedStartNeedsSetup("/activeorvik");
  }
  // The programs of running checks end with the agent, before the workers are waited for.
  platform::EndChildGroups();
  form->StopTimer();
  for (const auto& hook : StopHooks()) hook();
  FlushAgentLogRepeats(true);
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
