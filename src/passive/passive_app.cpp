#include "passive/passive_app.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/name_resolution.h"
#include "core/agent_log.h"
#include "core/config_channel.h"
#include "core/handlers.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "passive/passive_form.h"
#include "passive/passive_settings.h"
#include "platform/child_run.h"
#include "platform/main_loop.h"

namespace orvik {

namespace {

constexpr const char* kMultipleInstances =
    "Orvik can not be launched in multiple instances from the same installation folder.\r\n\r\n"
    "If you need to run a second instance of the agent, then make a copy of Orvik-Win folder "
    "with all the files in it and use it to launch the second instance of Orvik. Set the second "
    "Orvik to use different TCP port.";

// Host names may carry the family suffixes from here on; the socket library needs no start.
// The names DNS gives this machine are learnt from here on, beside the requests.
bool CheckWinsock() {
  HostSuffixSwitch = true;
  StartOwnNameLearning([](const std::string& line) { WriteAgentLog("Resolver", line, 5); });
  return StartWinSock();
}

// Gives up the configuration program's socket (and its file) however the program block ends.
struct TChannelCloser {
  ~TChannelCloser() { CfgChannel().Close(); }
};

}  // namespace

int RunPassiveAgent(const std::vector<std::string>& args, const TAgentAppOptions& options) {
  SetSettingsLayout(PassiveSettingsLayout());
  int exitCode = 0;
  if (AgentStartupEnds(args, options, false, exitCode)) return exitCode;
  const std::string first = args.empty() ? std::string() : args[0];
  const bool serviceMode = first == "/service";

  const std::uint32_t messageId = RegisterAgentMessage();
  TChannelCloser channelCloser;
  if (!LoadStartupSettings()) return 1;
  SetFlagReader(AgentFlagByKey);
  RunHandlerRegistrations();
  MarkServiceMode(serviceMode);
  CheckAgentLogs();
  StartAgentChildRecord("orvik");
  TAgentSettingsPtr s = AgentSettings();
  auto& loop = platform::MainLoop();

  if (messageId == 0 && ReportRegisterError(serviceMode) != 0) return 1;

  std::unique_ptr<TOrvikService> service;
  if (serviceMode) {
    service = std::make_unique<TOrvikService>(s->ServiceName, s->ServiceDisplayName);
    service->Broadcast = [](int code) { CfgChannel().Broadcast(code, 0); };
  }
  if (!CheckWinsock()) {
    if (!serviceMode) {
      ShowMessage(kWinsockErrorText);
      return 1;
    }
    WriteAgentLog(s->ServiceName, kWinsockErrorText, 5);
    LogServiceMessage(kWinsockErrorText, 1, 0, 1002);
    service->Run(loop);
    return 0;
  }

  auto form = std::make_shared<TSrvForm>(serviceMode);
  form->SetBroadcast([](int code) { CfgChannel().Broadcast(code, 0); });
  form->SetConfigWindowHook(
      [](const std::string& address) { CfgChannel().SetConfigAddress(address); });
  form->SetOnRestart([&args, &options, serviceMode] {
    bool started = serviceMode ? RestartInPlace(args, options) : RestartAsNewProcess(args, options);
    if (!started) {
      WriteAgentLog(AgentSettings()->ServiceName,
                    std::string("Cannot restart the agent: ") + std::strerror(errno), 5);
    }
  });
  form->FormCreate();
  std::weak_ptr<TSrvForm> weakForm = form;
  CfgChannel().StartReceiving([weakForm](const TCfgMessage& m) {
    platform::MainLoop().Post([weakForm, m] {
      if (auto f = weakForm.lock()) f->AppMessage(m);
    });
  });

  if (serviceMode) {
    ReportMissingServiceSettings();
    if (s->Port != 0) {
      form->Listener().SetPort(s->Port);
      if (!form->Listener().Open()) {
        // A service without its listener would serve nobody: it ends with a failure, so that
        // the service manager shows it and starts it again.
        const std::string text = "Error: cannot open port #" + std::to_string(s->Port) +
                                 ". Probably port in use (" + form->Listener().LastError() + ")";
        ReportStartProblem(text);
        form->StopTimer();
        return 1;
      }
    } else {
      ReportStartProblem(kSetupText);
    }
    // The programs of running checks end first, so that no connection is held by one.
    service->ServiceStopProc = [&form](TOrvikService&) {
      platform::EndChildGroups();
      form->ServiceStop();
    };
    // "QUIT" stops the service the way its manager would.
    form->SetOnClose([] {
      if (TOrvikService* current = CurrentService()) current->RequestStop();
    });
    form->StartTimer();
    service->Run(loop);
  } else {
    if (s->Port == 0 || s->Password.empty()) return WindowedStartNeedsSetup("/passiveorvik");
    form->Listener().SetPort(s->Port);
    if (!form->Listener().Open()) {
      const std::string reason =
          "Cannot open port #" + std::to_string(s->Port) + ": " + form->Listener().LastError();
      WriteAgentLog(s->ServiceName, reason, 5);
      if (first != "/silent") ShowMessage(kMultipleInstances);
      ShowMessage(reason);
      return 1;
    }
    form->SetOnClose([&loop] { loop.Stop(); });
    // A signal is the user's confirmed close (a hang-up too: the terminal has gone).
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
      loop.OnSignal(signo, [&form](int) { form->CloseForm(true); });
    }
    form->FormActivate();
    form->StartTimer();
    loop.Run();
  }
  platform::EndChildGroups();
  form->StopTimer();
  form->CloseListener();
  FlushAgentLogRepeats(true);
  return 0;
}

}  // namespace orvik
