// Counter readings of "TEST-PerfCounter".
#include "checks/host/performance.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "checks/host/programs.h"
#include "checks/host/shares.h"
#include "checks/net/target_host.h"
#include "common/url_text.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/agent_log.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/child_run.h"
#include "platform/perf_counters.h"
#include "platform/perf_data.h"

namespace orvik {

namespace {

constexpr int kAttemptsMode0 = 2;
constexpr int64_t kAttemptPauseMs = 500;
constexpr int64_t kProbeTimeoutMs = 30000;

std::mutex& SleepLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

TPerfSleep& SleepHook() {
  static TPerfSleep* hook = new TPerfSleep();
  return *hook;
}

std::timed_mutex& CounterLock() {
  static std::timed_mutex* lock =
      new std::timed_mutex();  // never freed: workers may outlive main()
  return *lock;
}

std::atomic<int32_t> gCounterWaiting{0};

// Keeps the counter lock's state of one reading: taken, released for the pause, taken again,
// and released on every way out.
class TCounterLockHold {
 public:
  ~TCounterLockHold() { Release(); }
  void Take() { FHeld = WaitPerfCounterLock(); }
  void Release() {
    if (FHeld) ReleasePerfCounterLock();
    FHeld = false;
  }

 private:
  bool FHeld = false;
};

class TWaitingCount {
 public:
  TWaitingCount() { ++gCounterWaiting; }
  ~TWaitingCount() { --gCounterWaiting; }
};

const char* const kMultipleInstancesText =
    "Error: Wrong counter or multiple instances of the counter specified.\r\nPlease note: each "
    "test can monitor only single instance of the counter. Do not use \"All instances\" option";

// A decimal number with "." or "," as separator, whatever the locale.
bool ParseProbeValue(std::string text, double& value) {
  text = TrimText(text);
  std::replace(text.begin(), text.end(), ',', '.');
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool HasQuoteOrControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// Runs the probe program for one counter, without a shell: the path and the user are arguments,
// the password goes on its standard input.
int32_t ProbeCounter(const std::string& path, bool useCredentials, const std::string& user,
                     const std::string& password, double& value, std::string& errorText) {
  errorText.clear();
  try {
    const std::string probe = ProgramFolder() + kCtrProbeName;
    struct stat st {};
    if (stat(probe.c_str(), &st) != 0) {
      errorText = "ctrprobe.exe not found";
      return kPerfProbeFailed;
    }
    if (HasQuoteOrControl(path)) {
      errorText = "Error: the counter path holds quotes or control characters";
      return kPerfProbeFailed;
    }
    std::vector<std::string> argv = {probe, WideToUtf8(AnsiToWide(path)), "-n", "1"};
    platform::TChildRunOptions options;
    options.FFolder = ProgramFolder();
    options.FUseInputText = true;
    if (useCredentials && !user.empty()) {
      argv.push_back(WideToUtf8(AnsiToWide(user)));
      options.FInputText = WideToUtf8(AnsiToWide(password)) + "\n";
    }
    options.FCaptureOutput = true;
    options.FTimeoutMs = kProbeTimeoutMs;
    std::string output;
    options.FOnOutput = [&output](const char* data, size_t size) {
      output.append(data, std::min(size, kScriptOutputLimit - output.size()));
    };
    platform::TChildRunResult run = platform::RunChild(argv, options);
    switch (run.FEnd) {
      case platform::TChildEnd::Exited:
        break;
      case platform::TChildEnd::StartFailed:
        errorText = "Error: unable to start script. " + GetSysErrorTextA(run.FError);
        return kPerfProbeFailed;
      case platform::TChildEnd::TimedOut:
        errorText = "Error: script timed out";
        return kPerfProbeFailed;
      case platform::TChildEnd::WaitFailed:
        errorText = "Error: unable to execute script";
        return kPerfProbeFailed;
    }
    std::string line, firstLines;
    CollectPipeOutput(output, 0, line, firstLines);
    int status = 0;
    std::string text;
    if (!ParseScriptResult(line, status, text)) {
      errorText = TrimText(line).empty() ? "Error: Script returns no results"
                                         : "Error: Invalid result (" + line + ")";
      return kPerfProbeFailed;
    }
    if (status != 7) return kPerfProbeFailed;
    if (!ParseProbeValue(text, value)) {
      errorText = "Error: Invalid result (" + line + ")";
      return kPerfProbeFailed;
    }
    return 0;
  } catch (const std::exception& e) {
    errorText = e.what();
    return kPerfProbeFailed;
  }
}

// One attempt of a direct reading: validate, open, add, collect, pause, collect, format.
uint32_t ReadCounterOnce(const std::string& path, uint8_t mode, int64_t intervalMs,
                         TCounterLockHold& lock, double& value) {
  if (uint32_t status = platform::PerfValidatePath(path); status != 0) return status;
  platform::TPerfQuery query;
  if (uint32_t status = query.AddCounter(path); status != 0) return status;
  if (uint32_t status = query.Collect(); status != 0) return status;
  if (mode == 2) lock.Release();
  PerfSleep(intervalMs);
  if (mode == 2) lock.Take();
  if (uint32_t status = query.Collect(); status != 0) return status;
  return query.FormattedDouble(value);
}

}  // namespace

void SetPerfSleep(TPerfSleep sleep) {
  std::lock_guard<std::mutex> lock(SleepLock());
  SleepHook() = std::move(sleep);
}

void PerfSleep(int64_t ms) {
  TPerfSleep hook;
  {
    std::lock_guard<std::mutex> lock(SleepLock());
    hook = SleepHook();
  }
  if (hook) {
    hook(ms);
  } else if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

std::string CounterHostPrefix(const std::string& path) {
  if (path.size() <= 2 || path.compare(0, 2, "\\\\") != 0) return "";
  size_t slash = path.find('\\', 2);
  return "\\\\" + path.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
}

int64_t PerfCounterLockTimeout(int32_t waiting) { return 300000 + 300 * int64_t{waiting}; }

bool WaitPerfCounterLock() {
  return CounterLock().try_lock_for(
      std::chrono::milliseconds(PerfCounterLockTimeout(gCounterWaiting.load())));
}

void ReleasePerfCounterLock() { CounterLock().unlock(); }

int32_t PerfCounterWaiting() { return gCounterWaiting.load(); }

int32_t PerfCounterTest(const std::string& path, bool useCredentials, const std::string& user,
                        const std::string& password, double& value, std::string& errorText,
                        bool /*probeOnly*/) {
  const TAgentSettingsPtr settings = AgentSettings();
  const uint8_t mode = settings->PerfWorkMode;
  if (mode == 3) return ProbeCounter(path, useCredentials, user, password, value, errorText);
  errorText.clear();
  TWaitingCount waiting;
  TCounterLockHold lock;
  try {
    if (mode == 1 || mode == 2) lock.Take();
    if (useCredentials && !user.empty()) {
      const std::string prefix = CounterHostPrefix(path);
      if (!prefix.empty()) {
        ConnectShare(AnsiToWide(prefix), AnsiToWide(user), AnsiToWide(password), false);
      }
    }
    const int attempts = mode == 0 ? kAttemptsMode0 : 1;
    uint32_t status = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      status = ReadCounterOnce(path, mode, settings->PerfCountersInterval, lock, value);
      if (status == 0) break;
      if (attempt < attempts) PerfSleep(kAttemptPauseMs);
    }
    if (status == platform::kPerfMultipleInstances) {
      errorText = kMultipleInstancesText;
    } else if (status != 0) {
      errorText = "Error: " + WideToAnsi(GetModuleErrorText(status, platform::PerfCounterModule()));
    }
    return static_cast<int32_t>(status);
  } catch (const std::exception& e) {
    errorText = e.what();
    return kPerfException;
  }
}

void HandlePerfCounter(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "PerfCounter")) {
    reply = "600\ntest is not allowed";
    return;
  }
  const std::string path = GetLineN(params, 1, true);
  host.FUser.clear();
  host.FPswd.clear();
  ParseConnectAs(params, 2, host.FUser, host.FPswd, AnsiToWide(CounterHostPrefix(path)));
  if (path.empty()) {
    reply = "501\nPerformance Counter is not specified";
    return;
  }
  double value = 0;
  std::string errorText;
  const bool withUser = !host.FUser.empty();
  const int32_t result = PerfCounterTest(path, withUser, withUser ? host.FUser : "",
                                         withUser ? host.FPswd : "", value, errorText);
  reply = result == 0 ? "200\n" + FloatToDotStr(value) : "301\n" + errorText;
  host.Fhost = HostFromPath(path);
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = result == 0;
}

void RegisterHostPerfHandlers() {
  platform::InstallPerformanceData();
  platform::PerfCounterModule();
  RegisterTestHandler(TestCodeByName("TEST-PerfCounter"), HandlePerfCounter);
  RegisterTestHandler(TestCodeByName("TEST-Process"), HandleProcess);
  RegisterTestHandler(TestCodeByName("TEST-CPU"), HandleCPU);
  RegisterListHandler("GetProcessesList", HandleGetProcessesList);
  RegisterListHandler("GetProcListSNMP", HandleGetProcListSNMP);
}

}  // namespace orvik
