#include "active/active_form.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/server_vocabulary.h"
#include "common/dates.h"
#include "core/agent_log.h"
#include "core/handlers.h"
#include "core/service_mode.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "active/outgoing_links.h"
#include "platform/main_loop.h"

namespace orvik {

namespace {

constexpr double kTwoSeconds = 0.000023148148148148147;
constexpr double kOneMillisecond = 0.000000011574074074074074;

std::string Two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// "dd.mm.yyyy hh:nn:ss" (or without seconds) of a date-time.
std::string FormatDateTime(double t, bool seconds) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!DecodeDateTime(t, y, mo, d, h, mi, s, ms)) return std::string();
  std::string out = Two(d) + "." + Two(mo) + "." + std::to_string(y) + " " + Two(h) + ":" + Two(mi);
  if (seconds) out += ":" + Two(s);
  return out;
}

// Digits grouped by thousands, no decimals.
std::string Grouped(std::uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The link's values differ from the ones the settings ask for.
bool LinkDiffers(const TVRClient& link, const std::string& host, std::int32_t port,
                 const TAgentSettings& s) {
  if (link.Port() != static_cast<std::uint16_t>(port) || link.Host() != host) return true;
  return !link.IsConnected() && (link.AgentName() != s.agentName || link.Password() != s.Password);
}

void ConnectLink(TVRClient& link, const std::string& host, std::int32_t port,
                 const TAgentSettings& s) {
  link.Connect(host, static_cast<std::uint16_t>(port), s.Timeout, s.agentName, s.Password);
}

}  // namespace

TActiveForm::TActiveForm(bool serviceMode, THooks hooks)
    : FServiceMode(serviceMode), FHooks(std::move(hooks)) {
  if (!FHooks.ShowMessage) FHooks.ShowMessage = orvik::ShowMessage;
  if (!FHooks.Sleep) {
    FHooks.Sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
}

TActiveForm::~TActiveForm() {
  StopTimer();
  SetStatusRefresher(nullptr);
  ActivityMemo().SetShowNow(nullptr);
}

double TActiveForm::Now() const { return FHooks.Now ? FHooks.Now() : linkutil::NowDateTime(); }

void TActiveForm::FormCreate(const std::vector<std::string>& args) {
  double now = Now();
  SetInstanceId(MakeInstanceId(now - std::floor(now)));

  TAgentStatusRec rec = AgentStatusSnapshot();
  TAgentSettingsPtr s = AgentSettings();
  InfoLines.clear();
  InfoLines.push_back("Agent Name: " + ORVIK_SHORTSTR_GET(rec, AgentName));
  InfoLines.push_back("Version   : " + ORVIK_SHORTSTR_GET(rec, Version));
  InfoLines.push_back("Developer : " + ORVIK_SHORTSTR_GET(rec, Developer));
  InfoLines.push_back("Comment   : " + s->Comment);
  InfoLines.push_back("Started at: " + FormatDateTime(now, false));
  // Name resolution always goes through getaddrinfo here.
  InfoLines.push_back("Winsock   : IPv6 ready");
  LogMemo = ActivityMemo().Text();

  for (const std::string& a : args) {
    std::string lower = a;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "/showmem") FShowMem = true;
  }

  SetStatusRefresher([this] { UpdateStatusPanels(); });
  if (!FServiceMode) {
    ActivityMemo().SetShowNow([this](const std::u16string& text) {
      if (!AgentSettings()->AppIdleCalls) return false;
      LogMemo = text;
      DrawIfShown();
      return true;
    });
  }
  TrapStatusChanged(TTrapState::Closed);
  UpdateStatusPanels();
}

void TActiveForm::FormActivate() {
  if (!FServiceMode && FHooks.Broadcast) FHooks.Broadcast(272);
  Caption = AgentSettings()->agentName + " (Active Orvik)";
  DrawIfShown();
}

void TActiveForm::StartTimer() {
  if (FTimerOn) return;
  FTimerOn = true;
  FTimerId =
      platform::MainLoop().SetTimer(std::chrono::milliseconds(500), [this] { Timer1Timer(); });
}

void TActiveForm::StopTimer() {
  if (!FTimerOn) return;
  FTimerOn = false;
  platform::MainLoop().KillTimer(FTimerId);
}

void TActiveForm::DrawIfShown() {
  if (!FServiceMode && FHooks.Draw) FHooks.Draw();
}

void TActiveForm::UpdateStatusPanels() {
  {
    std::lock_guard<std::mutex> g(AgentStatusLock());
    AgentStatusRec().Running =
        TestsRunning.load() + ActionsRunning.load() + ServiceRequestsRunning.load();
  }
  StatusRefreshNeeded = false;
  if (FServiceMode) return;

  TAgentStatusRec rec = AgentStatusSnapshot();
  TAgentSettingsPtr s = AgentSettings();
  TasksLabel = std::to_string(rec.Running);
  HeapPanel.Visible = FShowMem;
  if (FShowMem) HeapPanel.Caption = "Heap: " + Grouped(GetHeapAllocated());
  if (rec.Connected <= 0) {
    ConnPanel = {" VR is not connected:", kColorOffline, "Connection time", true};
    ConnTimeVisible = false;
    ConnTimeLabel.clear();
    VRPanel = {"Off-line", kColorOffline, "Orvik is not connected to Vireon", true};
  } else {
    ConnPanel = {"", kParentColor, "Connection time", true};
    ConnTimeLabel = FormatDateTime(rec.ConnectTime, true);
    ConnTimeVisible = true;
    VRPanel = {"Connected", kColorOnline, "Orvik connected to Vireon at " + s->vrHost, true};
  }
  FailedLabel = std::to_string(rec.Failed);
  SendStatusToConfig(kCfgDataRefresh);
  auto manager = ManagerLink();
  if (manager && manager->ManagerConnected()) {
    MgrPanel = {"Connected", kColorOnline, "Orvik connected to Orvik Manager at " + s->ManagerHost,
                true};
  } else {
    MgrPanel = {"Off-line", kParentColor, "Orvik is not connected to Orvik Manager", true};
  }
  DrawIfShown();
}

void TActiveForm::NotifyTerminated() {
  auto server = ServerLink();
  if (!server || !server->IsConnected()) return;
  try {
    server->SendNow("orvikTerminated\n\r", 5000);
  } catch (const std::exception&) {
    // The server learns of the end from the closed connection instead.
  }
}

bool TActiveForm::FormCloseQuery(bool userConfirmed) {
  bool allowed = FServiceMode || FInternalClose || userConfirmed;
  if (allowed && !QuitPending()) NotifyTerminated();
  return allowed;
}

void TActiveForm::FormClose() {
  StopTimer();
  if (!FServiceMode && FHooks.Broadcast) FHooks.Broadcast(273);
}

void TActiveForm::CloseForm(bool userConfirmed) {
  if (!FormCloseQuery(userConfirmed)) return;
  FormClose();
  if (FHooks.Close) FHooks.Close();
}

void TActiveForm::ServiceStop() {
  StopTimer();
  if (!QuitPending()) NotifyTerminated();
}

void TActiveForm::AppMessage(const TCfgMessage& message) {
  switch (message.Code) {
    case kCfgMsgClose:
      // Closing is the windowed program's: a service is stopped by its manager.
      if (!FServiceMode) {
        FInternalClose = true;
        CloseForm(false);
      }
      break;
    case kCfgMsgAnnounce:
      if (FHooks.SetConfigWindow) FHooks.SetConfigWindow(message.Sender);
      SendStatusToConfig(kCfgDataAnswer);
      break;
    case kCfgMsgReload: {
      bool trapBefore = AgentSettings()->Tests.SNMPTrap;
      LoadAgentSettings(false);
      bool trapAfter = AgentSettings()->Tests.SNMPTrap;
      if (trapBefore != trapAfter) TrapFlagChanged(trapAfter);
      break;
    }
    default:
      break;
  }
}

void TActiveForm::CfgBtnClick() {
  bool started = FHooks.StartConfigProgram && FHooks.StartConfigProgram();
  if (!started) FHooks.ShowMessage("Cannot start application " + ProgramFolder() + "orvik_cfg");
}

void TActiveForm::TrapStatusChanged(TTrapState state) {
  switch (state) {
    case TTrapState::Closed:
      FTrapLabel = "Unused";
      TrapStatusPanel.Color = kParentColor;
      break;
    case TTrapState::Open:
      FTrapLabel = "Listening";
      TrapStatusPanel.Color = kColorOnline;
      break;
    case TTrapState::Warning:
      FTrapLabel = "Paused";
      TrapStatusPanel.Color = kColorYellow;
      break;
    case TTrapState::Error:
      FTrapLabel = "Listen error";
      TrapStatusPanel.Color = kColorOffline;
      break;
    case TTrapState::FatalError:
      FTrapLabel = "Init error";
      TrapStatusPanel.Color = kColorOffline;
      break;
    default:
      FTrapLabel = "unknwon";
      TrapStatusPanel.Color = kParentColor;
      break;
  }
  TrapStatusPanel.Caption = FTrapLabel;
  TrapStatusPanel.Visible = true;
  TrapStatusPanel.Hint = TrapStatusHint();
}

std::string TActiveForm::TrapStatusHint() const {
  int filters = FTrap.FilterCount ? FTrap.FilterCount() : 0;
  std::int64_t received = FTrap.Received ? FTrap.Received() : 0;
  std::int64_t forwarded = FTrap.Forwarded ? FTrap.Forwarded() : 0;
  return "SNMP Trap Receiver status: " + FTrapLabel +
         "\r\nFilters in use: " + std::to_string(filters) +
         "\r\nTotal traps received: " + std::to_string(received) +
         "\r\nForwarded to VR: " + std::to_string(forwarded);
}

void TActiveForm::Timer1Timer() {
  const double now = Now();
  const double reloadAt = ReloadAppRequestTime.load();
  const double quitAt = QuitRequestTime.load();
  bool changed = false;

  FlushAgentLogRepeats();

  // 1-2. Status and memo.
  if (StatusRefreshNeeded.load() && reloadAt <= 1.0 && quitAt <= 1.0) UpdateStatusPanels();
  std::u16string memo;
  if (ActivityMemo().TakeIfDirty(memo)) {
    LogMemo = memo;
    changed = true;
  }

  auto server = ServerLink();
  auto manager = ManagerLink();

  // 3. Restart, two seconds after it was asked for.
  if (reloadAt > 1.0 && std::fabs(now - reloadAt) > kTwoSeconds) {
    StopTimer();
    if (!FServiceMode) FInternalClose = true;
    if (server) server->Disconnect(0);
    if (manager) manager->Disconnect(0);
    // The counts still open would be lost with the process.
    FlushAgentLogRepeats(true);
    bool started = FHooks.Restart && FHooks.Restart();
    if (!started) {
      WriteAgentLog(AgentSettings()->ServiceName,
                    std::string("Cannot restart the agent: ") + std::strerror(errno), 5);
    }
    if (!FServiceMode) CloseForm(false);
    return;
  }

  // 4. Quit, two seconds after it was asked for.
  if (quitAt > 1.0 && std::fabs(now - quitAt) > kTwoSeconds) {
    StopTimer();
    NotifyTerminated();
    FHooks.Sleep(300);
    if (server) server->Disconnect(0);
    if (manager) manager->Disconnect(0);
    if (FServiceMode) {
      if (FHooks.StopService) FHooks.StopService();
    } else {
      FInternalClose = true;
      CloseForm(false);
    }
    return;
  }

  // 5-6. Trap listener.
  int filters = FTrap.FilterCount ? FTrap.FilterCount() : 0;
  if (filters != FLastFilterCount) {
    FLastFilterCount = filters;
    ActivityMemo().AddLogLine("SNMP Trap filters in the list: " + std::to_string(filters));
  }
  TrapStatusPanel.Hint = TrapStatusHint();

  // 7. The settings file, every ninth tick of a service.
  FTick = FTick >= 8 ? 0 : FTick + 1;
  if (FServiceMode && FTick == 0) {
    double fileTime = CurrentSettingsFileTime();
    if (fileTime > 1.0 && fileTime - SettingsFileTime() > kOneMillisecond) LoadAgentSettings(true);
  }

  // 8-11. Link supervision.
  SuperviseLinks();
  if (changed) DrawIfShown();
}

void TActiveForm::SuperviseLinks() {
  TAgentSettingsPtr s = AgentSettings();
  auto server = ServerLink();
  if (server) {
    if (LinkDiffers(*server, s->vrHost, s->Port, *s)) {
      server->Disconnect(0);
      ConnectLink(*server, s->vrHost, s->Port, *s);
    }
    server->Start();
  }
  auto manager = ManagerLink();
  if (!manager) return;
  if (s->FullAccess && LinkDiffers(*manager, s->ManagerHost, s->ManagerPort, *s)) {
    manager->Start();
    manager->Disconnect(0);
    ConnectLink(*manager, s->ManagerHost, s->ManagerPort, *s);
  }
  if (!manager->LinkOff() && !s->FullAccess) {
    manager->Disconnect(0);
  } else if (manager->LinkOff() && s->FullAccess) {
    manager->Start();
    ConnectLink(*manager, s->ManagerHost, s->ManagerPort, *s);
  }
}

std::string TActiveForm::Render() const {
  std::string out = Caption.empty() ? "Active Orvik" : Caption;
  out += "\n";
  for (const std::string& line : InfoLines) out += "  " + line + "\n";
  out += "  [VR: " + VRPanel.Caption + "]  [Manager: " + MgrPanel.Caption +
         "]  [Traps: " + TrapStatusPanel.Caption + "]";
  if (HeapPanel.Visible && !HeapPanel.Caption.empty()) out += "  [" + HeapPanel.Caption + "]";
  out += "\n";
  out += "   Tasks in progress: " + TasksLabel + " |";
  out += ConnTimeVisible ? " VR Connected: " + ConnTimeLabel : ConnPanel.Caption;
  out += " | Failed connections: " + FailedLabel + "\n";
  out += "  ----\n";
  std::string memo = linkutil::Utf16ToAnsi(LogMemo);
  std::size_t start = 0;
  while (start < memo.size()) {
    std::size_t end = memo.find('\r', start);
    std::string line =
        memo.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line[0] == '\n') line.erase(0, 1);
    if (!line.empty()) out += "  " + line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace orvik
