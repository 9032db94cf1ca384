// The passive agent's status window, headless: the info lines, the connections memo, the three
// connection counters and the 500 ms timer that redraws them, acts on "ReloadApp" and "QUIT",
// watches the settings file in service mode and moves the listener when the port setting
// changes; and its end of the exchange with the configuration program (codes 3, 4 and 5 in,
// 272 and 273 and the status record out). In windowed mode the window is shown on standard
// output as lines of text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config_channel.h"
#include "passive/agent_thread.h"
#include "passive/passive_listener.h"

namespace orvik {

class TSrvForm : public TPassiveHost, public std::enable_shared_from_this<TSrvForm> {
 public:
  explicit TSrvForm(bool serviceMode);
  ~TSrvForm() override;

  // TPassiveHost: any thread.
  void AddLogLine(const std::string& line) override;
  void CountersChanged() override { FCountersChanged = true; }
  void RequestQuit() override { FQuitRequest = true; }
  void RequestRestart() override { FRestartRequest = true; }

  // Creates the info lines and the listener (call once the form is owned by a shared_ptr).
  void FormCreate();
  TPassiveListener& Listener() { return *FListener; }
  const std::vector<std::string>& InfoLines() const { return FInfoLines; }

  // Starts the 500 ms timer on the main loop.
  void StartTimer();
  void StopTimer();
  // One tick of the timer (exposed for tests).
  void Timer1Timer();
  void UpdateStatusPanels();
  // The service's stop request: stops the timer and closes the listener.
  void ServiceStop();
  // Closes the listener once; later calls do nothing.
  void CloseListener();

  // Windowed: broadcasts 272.
  void FormActivate();
  // Closing is allowed in a service, after an internal close or when the user confirmed (a
  // signal counts as confirmation). Nothing is sent.
  bool FormCloseQuery(bool userConfirmed);
  // Stops the timer; windowed: broadcasts 273.
  void FormClose();
  // Closes the window the way the program's own close does: query, close, then the close hook.
  void CloseForm(bool userConfirmed);
  // A message of the configuration program: 3 closes a windowed agent, 4 remembers the sender
  // and answers with the status record (257), 5 reloads the settings; others are ignored.
  void AppMessage(const TCfgMessage& message);

  // The agent should end: a windowed program's loop stops, a service is stopped (quit, code 3).
  void SetOnClose(std::function<void()> fn) { FOnClose = std::move(fn); }
  // The program should start again (restart); a service's restart does not return on success.
  void SetOnRestart(std::function<void()> fn) { FOnRestart = std::move(fn); }
  // Posts a message code to the configuration program (272, 273).
  void SetBroadcast(std::function<void(int code)> fn) { FBroadcast = std::move(fn); }
  // Remembers the configuration program's address (code 4).
  void SetConfigWindowHook(std::function<void(const std::string&)> fn) {
    FSetConfigWindow = std::move(fn);
  }

  bool ServiceMode() const { return FServiceMode; }
  bool ListenerClosed() const { return FListenerClosed; }
  bool InternalClose() const { return FInternalClose; }
  // The counters as the panels show them: "   Active: n", "   Accepted: n", "   Rejected:n".
  std::vector<std::string> CounterTexts() const;

 private:
  void Show(const std::string& text);

  bool FServiceMode;
  std::shared_ptr<TPassiveHost> FRelay;
  std::shared_ptr<TPassiveListener> FListener;
  int FFailedPort = 0;
  std::vector<std::string> FInfoLines;
  std::atomic<bool> FCountersChanged{false};
  std::atomic<bool> FQuitRequest{false};
  std::atomic<bool> FRestartRequest{false};
  bool FListenerClosed = false;
  bool FInternalClose = false;
  // Standard output cannot be written any more: the window stops showing.
  bool FOutputGone = false;
  std::uint64_t FTimer = 0;
  bool FTimerOn = false;
  int FTick = 0;
  std::function<void()> FOnClose;
  std::function<void()> FOnRestart;
  std::function<void(int)> FBroadcast;
  std::function<void(const std::string&)> FSetConfigWindow;
};

}  // namespace orvik
