#include "passive/passive_form.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/agent_log.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "platform/main_loop.h"

namespace orvik {

namespace {

constexpr double kOneMillisecond = 1.0 / 86400000.0;

// What the listener and its connection threads hold of the form: a weak link, so that the
// form (which owns the listener) is not kept alive by its own connections.
class TFormRelay : public TPassiveHost {
 public:
  explicit TFormRelay(std::weak_ptr<TSrvForm> form) : FForm(std::move(form)) {}
  void AddLogLine(const std::string& line) override {
    if (auto f = FForm.lock()) f->AddLogLine(line);
  }
  void CountersChanged() override {
    if (auto f = FForm.lock()) f->CountersChanged();
  }
  void RequestQuit() override {
    if (auto f = FForm.lock()) f->RequestQuit();
  }
  void RequestRestart() override {
    if (auto f = FForm.lock()) f->RequestRestart();
  }

 private:
  std::weak_ptr<TSrvForm> FForm;
};

std::string StartedAtText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return buf;
}

// Writes the window's text to standard output. A reader that has gone (a closed pipe) must not
// end the agent: SIGPIPE is held off for this thread during the write, and one raised meanwhile
// is taken off before the mask is restored; the write then fails with EPIPE.
bool WriteToStdout(const std::string& text) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const bool blocked = ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old) == 0;
  bool ok = true;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (blocked) {
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (!wasPending && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return ok;
}

}  // namespace

TSrvForm::TSrvForm(bool serviceMode) : FServiceMode(serviceMode) {}

TSrvForm::~TSrvForm() {
  if (FListener) FListener->Close();
}

void TSrvForm::FormCreate() {
  TAgentStatusRec rec = AgentStatusSnapshot();
  FInfoLines = {
      "Agent Name: " + ORVIK_SHORTSTR_GET(rec, AgentName),
      "Version   : " + ORVIK_SHORTSTR_GET(rec, Version),
      "Developer : " + ORVIK_SHORTSTR_GET(rec, Developer),
      "Comment   : " + AgentSettings()->Comment,
      "Started at: " + StartedAtText(),
      "Winsock   : IPv6 ready",
  };
  FRelay = std::make_shared<TFormRelay>(weak_from_this());
  FListener = std::make_shared<TPassiveListener>(FRelay);
  if (!FServiceMode) {
    for (const std::string& line : FInfoLines) Show(line);
    Show("Latest connections");
  }
}

void TSrvForm::Show(const std::string& text) {
  if (FOutputGone) return;
  if (!WriteToStdout(text + "\n")) FOutputGone = true;
}

void TSrvForm::AddLogLine(const std::string& line) {
  if (FServiceMode) return;
  std::weak_ptr<TSrvForm> weak = weak_from_this();
  platform::MainLoop().Post([weak, line] {
    if (auto form = weak.lock()) {
      ActivityMemo().AddLogLine(line);
      form->Show(line);
    }
  });
}

std::vector<std::string> TSrvForm::CounterTexts() const {
  TAgentStatusRec rec = AgentStatusSnapshot();
  return {"   Active: " + std::to_string(rec.Running),
          "   Accepted: " + std::to_string(rec.Connected),
          "   Rejected:" + std::to_string(rec.Failed)};
}

void TSrvForm::UpdateStatusPanels() {
  FCountersChanged = false;
  if (FServiceMode) return;
  std::string panels;
  for (const std::string& t : CounterTexts()) panels += t;
  Show(panels);
  SendStatusToConfig(kCfgDataRefresh);
}

void TSrvForm::StartTimer() {
  if (FTimerOn) return;
  std::weak_ptr<TSrvForm> weak = weak_from_this();
  FTimer = platform::MainLoop().SetTimer(std::chrono::milliseconds(500), [weak] {
    if (auto form = weak.lock()) form->Timer1Timer();
  });
  FTimerOn = true;
}

void TSrvForm::StopTimer() {
  if (!FTimerOn) return;
  platform::MainLoop().KillTimer(FTimer);
  FTimerOn = false;
}

void TSrvForm::ServiceStop() {
  StopTimer();
  if (!FListenerClosed) FListener->Close();
}

void TSrvForm::CloseListener() {
  if (FListenerClosed) return;
  FListener->Close();
  FListenerClosed = true;
}

void TSrvForm::FormActivate() {
  if (!FServiceMode && FBroadcast) FBroadcast(kCfgMsgStarted);
}

bool TSrvForm::FormCloseQuery(bool userConfirmed) {
  return FServiceMode || FInternalClose || userConfirmed;
}

void TSrvForm::FormClose() {
  StopTimer();
  if (!FServiceMode && FBroadcast) FBroadcast(kCfgMsgStopped);
}

void TSrvForm::CloseForm(bool userConfirmed) {
  if (!FormCloseQuery(userConfirmed)) return;
  FormClose();
  if (FOnClose) FOnClose();
}

void TSrvForm::AppMessage(const TCfgMessage& message) {
  switch (message.Code) {
    case kCfgMsgClose:
      // Closing is the windowed program's: a service is stopped by its manager.
      if (!FServiceMode) {
        FInternalClose = true;
        CloseForm(false);
      }
      break;
    case kCfgMsgAnnounce:
      if (FSetConfigWindow) FSetConfigWindow(message.Sender);
      SendStatusToConfig(kCfgDataAnswer);
      break;
    case kCfgMsgReload:
      LoadAgentSettings(false);
      break;
    default:
      break;
  }
}

void TSrvForm::Timer1Timer() {
  FlushAgentLogRepeats();
  if (FCountersChanged.load() && !FRestartRequest.load() && !FQuitRequest.load()) {
    UpdateStatusPanels();
  }
  std::u16string memo;
  ActivityMemo().TakeIfDirty(memo);

  // A restart or quit is acted on at the first tick after it was asked for. A service's restart
  // replaces the process; when it cannot, the agent goes on without its timer.
  if (FRestartRequest.load()) {
    StopTimer();
    CloseListener();
    // The counts still open would be lost with the process.
    FlushAgentLogRepeats(true);
    if (FServiceMode) {
      if (FOnRestart) FOnRestart();
    } else {
      FInternalClose = true;
      if (FOnRestart) FOnRestart();
      CloseForm(false);
    }
    return;
  }
  if (FQuitRequest.load()) {
    StopTimer();
    if (FServiceMode) {
      CloseListener();
      if (FOnClose) FOnClose();
    } else {
      FInternalClose = true;
      CloseForm(false);
    }
    return;
  }

  FTick = (FTick + 1) % 9;
  if (FServiceMode && FTick == 0) {
    const TDateTime fileTime = CurrentSettingsFileTime();
    if (fileTime > 1.0 && fileTime - SettingsFileTime() > kOneMillisecond) LoadAgentSettings(true);
  }

  // A new port is opened before the old one is closed, so callers always find the agent; a
  // port that cannot be opened is tried again at later ticks but logged once.
  // Port 0 is no port set (or one out of range): the listener stays where it is.
  const int port = AgentSettings()->Port;
  if (FListener->Active() && port != 0 && FListener->Port() != port) {
    auto moved = std::make_shared<TPassiveListener>(FRelay);
    moved->SetPort(port);
    if (moved->Open()) {
      FListener->Close();
      FListener = std::move(moved);
      FFailedPort = 0;
    } else if (FFailedPort != port) {
      FFailedPort = port;
      WriteAgentLog("Orvik App",
                    "Error: cannot open port #" + std::to_string(port) + ". Probably port in use",
                    5);
    }
  }
}

}  // namespace orvik
