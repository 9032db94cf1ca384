#include "checks/host/shares.h"

#include <cerrno>
#include <memory>

#include "checks/host/host_config.h"
#include "checks/net/target_host.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/host_paths.h"
#include "platform/os_privileges.h"
#include "platform/os_process.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"

namespace orvik {

namespace {

constexpr int kShutdownWaitMs = 60000;
constexpr size_t kMaxBinaryValue = 1024;

constexpr const char* kCannotOpenKey = "Cannot open registry key";

// Opens a key of the local registry, or of the machine `host` names; the error text on
// failure.
bool OpenRegistryKey(const std::string& host, uint32_t rootKey, const std::string& keyPath,
                     bool view64, std::unique_ptr<platform::TRegKey>& key, std::string& error) {
  using namespace platform;
  const uint32_t access = KEY_READ | (view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
  const auto root = static_cast<THKey>(rootKey);
  const std::string path = WideToUtf8(AnsiToWide(keyPath));
  int32_t rc;
  if (!host.empty() && host != "localhost") {
    const std::string machine = host[0] == '\\' ? host : "\\\\" + host;
    auto store = ConnectRegistry(WideToUtf8(AnsiToWide(machine)));
    if (!store) {
      error = "Cannot connect to " + machine;
      return false;
    }
    rc = TRegKey::Open(store, root, path, access, key);
  } else {
    rc = TRegKey::Open(root, path, access, key);
  }
  if (rc != kRegOk) {
    error = kCannotOpenKey;
    return false;
  }
  return true;
}

std::string ToAnsi(const std::string& utf8) { return WideToAnsi(Utf8ToWide(utf8)); }

// Runs one command line of the settings, waits for its end and turns a failure into text.
bool RunPowerCommand(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = GetSysErrorTextA(platform::ERROR_NOT_SUPPORTED);
    return false;
  }
  platform::TSpawnOptions options;
  pid_t pid = 0;
  int rc = platform::SpawnProcess(argv, options, pid);
  if (rc != 0) {
    error = GetSysErrorTextA(static_cast<uint32_t>(rc));
    return false;
  }
  int exitCode = 0;
  rc = platform::WaitProcess(pid, kShutdownWaitMs, exitCode);
  if (rc != 0) {
    if (rc == ETIMEDOUT) platform::ReapInBackground(pid);
    error = GetSysErrorTextA(static_cast<uint32_t>(rc));
    return false;
  }
  if (exitCode != 0) {
    error = argv[0] + " ended with exit code " + std::to_string(exitCode);
    return false;
  }
  return true;
}

}  // namespace

uint32_t ConnectShare(const std::u16string& target, const std::u16string& user,
                      const std::u16string& password, bool reconnect) {
  std::string remote = WideToUtf8(target);
  if (remote.rfind("\\\\", 0) != 0) remote = "\\\\" + remote;
  const std::string u = WideToUtf8(user), p = WideToUtf8(password);
  uint32_t rc = platform::AddShareConnection(remote, u, p);
  if (rc == platform::ERROR_DIRECTORY || rc == platform::ERROR_NO_NET_OR_BAD_PATH) {
    size_t last = remote.rfind('\\');
    if (last != std::string::npos && last >= 2) {
      remote.resize(last);
      rc = platform::AddShareConnection(remote, u, p);
    }
  }
  if (reconnect && rc == platform::ERROR_SESSION_CREDENTIAL_CONFLICT) {
    platform::CancelShareConnection(remote);
    rc = platform::AddShareConnection(remote, u, p);
  }
  return rc;
}

bool EnablePrivilege(const std::string& machine, const std::string& privilege, bool enable) {
  if (!machine.empty() && !IsLocalMachineName(machine)) return false;
  const int capability = platform::CapabilityOfPrivilege(privilege);
  if (capability < 0) return false;
  return platform::SetEffectiveCapability(capability, enable);
}

bool ShutdownLocal(int kind, bool force, std::string& error) {
  error.clear();
  kind &= 0xFF;
  if (kind > 3) {
    // Only the four kinds have a meaning; the request line is not checked before.
    error = GetSysErrorTextA(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  EnablePrivilege("", "SeShutdownPrivilege", true);
  const TPowerSettings power = PowerSettingsFromIni();
  std::vector<std::string> argv = platform::SplitCommandLine(power.FKinds[kind]);
  if (force && !argv.empty() && !power.FForce.empty()) {
    for (auto& arg : platform::SplitCommandLine(power.FForce)) argv.push_back(arg);
  }
  bool ok = RunPowerCommand(argv, error);
  EnablePrivilege("", "SeShutdownPrivilege", false);
  return ok;
}

bool ShutdownRemote(const std::string& machine, const std::string& message, int timeoutSeconds,
                    bool reboot, bool force, std::string& error) {
  error.clear();
  const TPowerSettings power = PowerSettingsFromIni();
  if (power.FRemote.empty()) {
    error = "Platform is not Windows NT";
    return false;
  }
  std::string name = machine;
  while (!name.empty() && name[0] == '\\') name.erase(0, 1);
  // Each argument of the template is filled on its own, so no value can add or split one.
  std::vector<std::string> argv = platform::SplitCommandLine(power.FRemote);
  for (auto& arg : argv) {
    arg = ReplaceAllEx("{machine}", WideToUtf8(AnsiToWide(name)), arg, true, false);
    arg = ReplaceAllEx("{timeout}", std::to_string(timeoutSeconds), arg, true, false);
    arg = ReplaceAllEx("{reboot}", reboot ? "1" : "0", arg, true, false);
    arg = ReplaceAllEx("{force}", force ? "1" : "0", arg, true, false);
    arg = ReplaceAllEx("{message}", WideToUtf8(AnsiToWide(message)), arg, true, false);
  }
  EnablePrivilege(machine, "SeRemoteShutdownPrivilege", true);
  bool ok = RunPowerCommand(argv, error);
  EnablePrivilege(machine, "SeRemoteShutdownPrivilege", false);
  return ok;
}

bool ReadRegistryValue(const std::string& host, uint32_t rootKey, const std::string& keyPath,
                       const std::string& valueName, bool view64, std::string& value, int& dataType,
                       std::string& error) {
  using platform::TRegValueType;
  value.clear();
  error.clear();
  dataType = 0;
  try {
    std::unique_ptr<platform::TRegKey> key;
    if (!OpenRegistryKey(host, rootKey, keyPath, view64, key, error)) return false;
    platform::TRegValue data;
    const std::string name = WideToUtf8(AnsiToWide(valueName));
    if (key->QueryValue(name, data) != platform::kRegOk) return false;
    switch (data.FType) {
      case TRegValueType::String:
      case TRegValueType::ExpandString:
        dataType = data.FType == TRegValueType::String ? 1 : 2;
        value = ToAnsi(data.FText);
        break;
      case TRegValueType::DWord:
        dataType = 3;
        value = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(data.FNumber)));
        break;
      case TRegValueType::Binary:
        if (data.FText.size() > kMaxBinaryValue) {
          error = "Invalid data type for '" + valueName + "'";
          return false;
        }
        dataType = 4;
        value = data.FText;
        break;
      default:
        error = "Unknown data type";
        return false;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool HostRegistryKeyExists(const std::string& host, uint32_t rootKey, const std::string& keyPath,
                           bool view64, std::string& error) {
  error.clear();
  try {
    std::unique_ptr<platform::TRegKey> key;
    const bool opened = OpenRegistryKey(host, rootKey, keyPath, view64, key, error);
    // A key that does not open is an answer, not an error: only an unreachable machine is.
    if (!opened && error == kCannotOpenKey) error.clear();
    return opened;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void HandleReg(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "Registry")) {
    reply = "600\noperation is not allowed";
    return;
  }
  const std::string computer = GetLineN(params, 1, true);
  int64_t root = 0;
  if (!StrToIntStrict(GetLineN(params, 2, true), root)) {
    reply = "501\nWrong parameter";
    return;
  }
  const std::string keyPath = GetLineN(params, 3, true);
  const std::string valueName = GetLineN(params, 4, true);
  const bool view64 = GetLineN(params, 5, true) == "1";
  host.FUser.clear();
  host.FPswd.clear();
  ParseConnectAs(params, 6, host.FUser, host.FPswd, AnsiToWide(computer));
  platform::TShareAccountScope account(host.FUser);

  std::string value, error;
  int dataType = 0;
  const bool read = ReadRegistryValue(computer, static_cast<uint32_t>(root), keyPath, valueName,
                                      view64, value, dataType, error);
  const bool ok = read || error.empty();
  if (ok) {
    reply = "200\n" + std::to_string(dataType) + "\n" + EscapeCRLF(value);
  } else {
    reply = "301\n" + error;
  }
  host.Fhost = computer;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = ok;
}

}  // namespace orvik
