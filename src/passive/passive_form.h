// The passive agent's status window, headless: the info lines, the connections memo, the three
// connection counters and the 500 ms timer that redraws them, acts on "ReloadApp" and "QUIT",
// watches the settings file in service mode and moves the listener when the port setting
// changes. In windowed mode the window is shown on standard output as lines of text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

  // Called when the form closes (quit), and when the program should start again (restart).
  void SetOnClose(std::function<void()> fn) { FOnClose = std::move(fn); }
  void SetOnRestart(std::function<void()> fn) { FOnRestart = std::move(fn); }

  bool ServiceMode() const { return FServiceMode; }
  bool ListenerClosed() const { return FListenerClosed; }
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
  std::uint64_t FTimer = 0;
  bool FTimerOn = false;
  int FTick = 0;
  std::function<void()> FOnClose;
  std::function<void()> FOnRestart;
};

}  // namespace orvik
