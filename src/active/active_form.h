// The active agent's status window as a model without a window system: the identity lines, the
// six-line activity memo, the indicator panels and labels, and the 500 ms timer that redraws the
// status, acts on "ReloadApp" and "QUIT" two seconds after they were asked for, watches the
// settings file in a service and reconnects the links when their settings change. The program
// shows the model on a terminal when it has one (Render); a service never draws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/config_channel.h"

namespace orvik {

// Panel colours: 0xBBGGRR values; kParentColor takes the colour of the row.
inline constexpr int kParentColor = -1;
inline constexpr int kColorOffline = 10053375;  // red 255, green 102, blue 153
inline constexpr int kColorOnline = 10092390;   // red 102, green 255, blue 153
inline constexpr int kColorYellow = 0x00FFFF;

struct TPanelView {
  std::string Caption;
  int Color = kParentColor;
  std::string Hint;
  bool Visible = true;
};

// States of the trap listener as the window shows them.
enum class TTrapState { Closed = 0, Open = 1, Warning = 2, Error = 3, FatalError = 4 };

// What the window reads of the trap listener; installed by whoever owns the listener.
struct TTrapListenerView {
  std::function<int()> FilterCount;
  std::function<std::int64_t()> Received;
  std::function<std::int64_t()> Forwarded;
};

class TActiveForm {
 public:
  struct THooks {
    // Windowed: end the message loop (the form has closed).
    std::function<void()> Close;
    // Service: stop the service (the agent's own stop request).
    std::function<void()> StopService;
    // Start the agent again; false with errno set when it cannot be started.
    std::function<bool()> Restart;
    // Start the configuration program; false with errno set when it cannot be started.
    std::function<bool()> StartConfigProgram;
    // A message box: one line on standard error by default.
    std::function<void(const std::string&)> ShowMessage;
    // The model changed and should be shown (windowed mode only).
    std::function<void()> Draw;
    // Posts a message code to the configuration program (272, 273).
    std::function<void(int code)> Broadcast;
    // Remembers the configuration program's address (code 4).
    std::function<void(const std::string& address)> SetConfigWindow;
    // The local date-time (tests replace it).
    std::function<double()> Now;
    // Pause of the quit sequence between the termination notice and the disconnect.
    std::function<void(int ms)> Sleep;
  };

  TActiveForm(bool serviceMode, THooks hooks);
  ~TActiveForm();
  TActiveForm(const TActiveForm&) = delete;
  TActiveForm& operator=(const TActiveForm&) = delete;

  // Instance id, identity lines, memo and refresher hooks, "/showmem" from the parameters.
  void FormCreate(const std::vector<std::string>& args);
  // Windowed: broadcasts 272 and sets the caption.
  void FormActivate();

  // The 500 ms timer on the main loop.
  void StartTimer();
  void StopTimer();
  bool TimerEnabled() const { return FTimerOn; }
  void Timer1Timer();

  void UpdateStatusPanels();
  // Sends "orvikTerminated" to a connected server at once.
  void NotifyTerminated();
  // Windowed close: allowed in a service, after an internal close or when the user confirmed
  // (a signal counts as confirmation). Runs NotifyTerminated when allowed and no QUIT is pending.
  bool FormCloseQuery(bool userConfirmed);
  void FormClose();
  // Closes the window the way the program's own close does: query, close, Close hook.
  void CloseForm(bool userConfirmed);
  // The service's stop and shutdown hook.
  void ServiceStop();
  // A message of the configuration program (codes 3, 4, 5; others are ignored).
  void AppMessage(const TCfgMessage& message);
  void CfgBtnClick();
  void HelpBtnClick() {}
  void TrapStatusChanged(TTrapState state);
  std::string TrapStatusHint() const;
  void SetTrapListenerView(TTrapListenerView view) { FTrap = std::move(view); }
  void SetDrawHook(std::function<void()> draw) { FHooks.Draw = std::move(draw); }

  // The model as text for a terminal.
  std::string Render() const;

  // What the window shows.
  std::string Caption;
  std::vector<std::string> InfoLines;
  std::u16string LogMemo;
  TPanelView VRPanel, MgrPanel, TrapStatusPanel, ConnPanel, HeapPanel;
  std::string TasksLabel, ConnTimeLabel, FailedLabel;
  bool ConnTimeVisible = false;
  bool ShowMem() const { return FShowMem; }
  bool InternalClose() const { return FInternalClose; }
  int TickCounter() const { return FTick; }

 private:
  void ShowText(const std::string& text);
  void SuperviseLinks();
  void DrawIfShown();
  double Now() const;

  bool FServiceMode;
  THooks FHooks;
  bool FShowMem = false;
  bool FInternalClose = false;
  bool FTimerOn = false;
  std::uint64_t FTimerId = 0;
  int FTick = 0;
  int FLastFilterCount = 0;
  std::string FTrapLabel = "Unused";
  TTrapListenerView FTrap;
};

}  // namespace orvik
