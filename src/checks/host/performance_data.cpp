// The process list and processor usage from performance data blocks, NetWare utilisation, and
// the handlers of "TEST-Process", "TEST-CPU", "GetProcessesList" and "GetProcListSNMP".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "checks/host/performance.h"
#include "checks/net/target_host.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/perf_counters.h"
#include "platform/perf_data.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "snmp/snmp_params.h"
#include "snmp/snmp_processes.h"

namespace orvik {

using namespace platform::perf_layout;
using platform::PerfGet32;
using platform::PerfGet64;

namespace {

constexpr uint32_t kErrorMoreData = 234;
constexpr uint64_t kMaxCountersSize = 0x2000000;  // 32 MiB
constexpr size_t kProcessBufferStart = 51200;
constexpr size_t kProcessBufferStep = 25600;
constexpr int32_t kMaxProcessInstances = 0x20000;
constexpr size_t kCpuBufferStart = 8192;
constexpr size_t kCpuBufferStep = 4096;
constexpr size_t kCpuBufferLast = 0x1FFFF;  // grows while at most this size
constexpr int32_t kMaxCpuInstances = 8096;
constexpr int64_t kCpuSamplePauseMs = 1350;
constexpr int64_t kCpuRetryPauseMs = 1200;
constexpr const char* kCorrupted = "Windows Perf Counters corrupted?";

std::timed_mutex& PerfDataLock() {
  static std::timed_mutex* lock =
      new std::timed_mutex();  // never freed: workers may outlive main()
  return *lock;
}

std::atomic<int32_t> gCpuWaiting{0};

// Holds the performance-data lock when the wait for it succeeded.
class TPerfDataLockHold {
 public:
  explicit TPerfDataLockHold(int64_t timeoutMs)
      : FHeld(PerfDataLock().try_lock_for(std::chrono::milliseconds(timeoutMs))) {}
  ~TPerfDataLockHold() {
    if (FHeld) PerfDataLock().unlock();
  }
  TPerfDataLockHold(const TPerfDataLockHold&) = delete;
  TPerfDataLockHold& operator=(const TPerfDataLockHold&) = delete;

 private:
  bool FHeld;
};

int64_t RandomBelow(int64_t limit) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, limit - 1)(generator);
}

bool HasSignature(std::string_view block) {
  static const char kPerf[8] = {'P', 0, 'E', 0, 'R', 0, 'F', 0};
  return block.size() >= sizeof kPerf && std::memcmp(block.data(), kPerf, sizeof kPerf) == 0;
}

// Whether [at, at + length) lies inside the block.
bool Inside(std::string_view block, uint64_t at, uint64_t length) {
  return at <= block.size() && length <= block.size() - at;
}

// The zero-terminated UTF-16 name at `at`, cut at the block's end.
std::u16string NameAt(std::string_view block, uint64_t at) {
  std::u16string name;
  for (uint64_t i = at; i + 1 < block.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<uint8_t>(block[i]) |
                                       static_cast<uint8_t>(block[i + 1]) << 8);
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

// The key of a machine's registry root: this machine's (with the mounted performance data) or
// a connected one. False with the system's code when the machine cannot be reached.
struct TMachineRoot {
  std::shared_ptr<const platform::TRegistryStore> Store;  // nullptr: this machine

  int32_t Open(platform::THKey root, std::string_view path,
               std::unique_ptr<platform::TRegKey>& key) const {
    return Store ? platform::TRegKey::Open(Store, root, path, platform::KEY_READ, key)
                 : platform::TRegKey::Open(root, path, platform::KEY_READ, key);
  }
};

uint32_t ConnectMachine(const std::string& machine, TMachineRoot& root) {
  std::string name = machine;
  while (!name.empty() && name[0] == '\\') name.erase(0, 1);
  if (platform::IsThisMachine(name)) return 0;
  root.Store = platform::ConnectRegistry(name);
  return root.Store ? 0 : platform::ERROR_BAD_NETPATH;
}

// The value's bytes as a buffer of `size` bytes receives them: ERROR_MORE_DATA when they do
// not fit, with `needed` set.
int32_t QueryInto(const platform::TRegValue& value, std::vector<char>& buffer, size_t& needed) {
  needed = value.FText.size();
  if (needed > buffer.size()) return static_cast<int32_t>(kErrorMoreData);
  std::fill(buffer.begin(), buffer.end(), '\0');
  std::memcpy(buffer.data(), value.FText.data(), needed);
  return 0;
}

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The index text of the "Process" object from the machine's counter names.
bool ProcessObjectIndex(const TMachineRoot& root, std::string& index, std::string& errorText) {
  std::unique_ptr<platform::TRegKey> key;
  char language[8];
  std::snprintf(language, sizeof language, "%3.3x", 9);
  const std::string path =
      std::string("software\\microsoft\\windows nt\\currentversion\\perflib\\") + language;
  if (int32_t code = root.Open(platform::THKey::LocalMachine, path, key); code != 0) {
    errorText = GetSysErrorTextA(static_cast<uint32_t>(code));
    return false;
  }
  platform::TRegValue value;
  if (int32_t code = key->QueryValue("Counters", value); code != 0) {
    errorText = GetSysErrorTextA(static_cast<uint32_t>(code));
    return false;
  }
  const std::u16string names = Utf8ToWide(value.FText);
  const uint64_t size = (uint64_t{names.size()} + 1) * 2;
  if (size > kMaxCountersSize) {
    errorText =
        "Windows Perf Counters corrupted? Too big buffer required (" + std::to_string(size) + ")";
    return false;
  }
  std::u16string previous;
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find(u'\0', at);
    if (end == std::u16string::npos) end = names.size();
    std::u16string text = names.substr(at, end - at);
    if (text.empty()) break;
    if (EqualsAsciiNoCase(text, u"process")) {
      index = WideToAnsi(previous);
    }
    previous = std::move(text);
    at = end + 1;
  }
  return true;
}

// One sample of the processor object into the record.
bool TakeCpuSample(const std::string& computer, TCpuSample& sample, std::string& errorText) {
  struct TWaiting {
    TWaiting() { ++gCpuWaiting; }
    ~TWaiting() {
      int32_t now = gCpuWaiting.load();
      while (now > 0 && !gCpuWaiting.compare_exchange_weak(now, now - 1)) {
      }
    }
  } waiting;
  TPerfDataLockHold lock(CpuLockTimeout(gCpuWaiting.load(), AgentSettings()->PerfWorkMode));
  TMachineRoot root;
  if (!computer.empty()) {
    if (uint32_t code = ConnectMachine(computer, root); code != 0) {
      errorText = "Cannot connect to remote Registry. Code #" + std::to_string(code);
      return false;
    }
  }
  std::unique_ptr<platform::TRegKey> key;
  int32_t code = root.Open(platform::THKey::PerformanceData, "", key);
  platform::TRegValue value;
  if (code == 0) code = key->QueryValue("238", value);
  std::vector<char> buffer(kCpuBufferStart, '\0');
  size_t needed = 0;
  if (code == 0) {
    code = QueryInto(value, buffer, needed);
    while (code == static_cast<int32_t>(kErrorMoreData) && buffer.size() <= kCpuBufferLast) {
      buffer.resize(buffer.size() + kCpuBufferStep);
      code = QueryInto(value, buffer, needed);
    }
  }
  if (code != 0) {
    errorText = GetSysErrorTextA(static_cast<uint32_t>(code));
    return false;
  }
  return ParseProcessorBlock(std::string_view(buffer.data(), buffer.size()), sample, errorText);
}

std::string ListReply(const std::vector<std::u16string>& list) {
  std::string text;
  for (const auto& name : list) text += WideToAnsi(name) + "\r\n";
  return "200\n" + EscapeCRLF(text);
}

std::mutex& NetwareLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
const TNetwareBinding* gNetware = nullptr;

}  // namespace

bool ParseProcessBlock(std::string_view block, std::vector<std::u16string>* list,
                       std::string& errorText) {
  if (list) list->clear();
  if (!HasSignature(block) || block.size() < kBlockSize) {
    errorText = kCorrupted;
    return false;
  }
  if (PerfGet32(block, kBlockNumObjectTypes) == 0) {
    errorText = "Probably PerfProc.DLL disabled";
    return false;
  }
  const uint64_t object = PerfGet32(block, kBlockHeaderLength);
  if (!Inside(block, object, kObjSize)) {
    errorText = kCorrupted;
    return false;
  }
  const auto count = static_cast<int32_t>(PerfGet32(block, object + kObjNumInstances));
  if (count > kMaxProcessInstances) {
    errorText = "Windows Perf Counters corrupted (" + std::to_string(count) + " processes)?";
    return false;
  }
  uint64_t instance = object + PerfGet32(block, object + kObjDefinitionLength);
  for (int32_t i = 0; i < count; ++i) {
    if (!Inside(block, instance, kInstSize)) {
      errorText = kCorrupted;
      return false;
    }
    const uint64_t nameAt = instance + PerfGet32(block, instance + kInstNameOffset);
    const uint64_t counters = instance + PerfGet32(block, instance + kInstByteLength);
    if (nameAt > block.size() || !Inside(block, counters, 4)) {
      errorText = kCorrupted;
      return false;
    }
    if (list) {
      std::u16string name = NameAt(block, nameAt);
      if (name.empty()) {
        list->push_back(u"unknown");
      } else if (name != u"Idle" && name != u"_Total") {
        list->push_back(std::move(name));
      }
    }
    instance = counters + PerfGet32(block, counters + kBlockByteLength);
  }
  return true;
}

bool ParseProcessorBlock(std::string_view block, TCpuSample& sample, std::string& errorText) {
  if (!HasSignature(block) || block.size() < kBlockSize) {
    errorText = kCorrupted;
    return false;
  }
  const uint32_t objects = PerfGet32(block, kBlockNumObjectTypes);
  uint64_t object = PerfGet32(block, kBlockHeaderLength);
  bool found = false;
  for (uint32_t k = 0; k < objects; ++k) {
    if (!Inside(block, object, kObjSize)) {
      errorText = kCorrupted;
      return false;
    }
    if (PerfGet32(block, object + kObjNameTitleIndex) == platform::kPerfProcessorIndex) {
      found = true;
      break;
    }
    const uint32_t length = PerfGet32(block, object + kObjTotalByteLength);
    if (length == 0) break;
    object += length;
  }
  if (!found) {
    errorText = "Unable to locate the \"Processor\" performance object";
    return false;
  }
  const auto instances = static_cast<int32_t>(PerfGet32(block, object + kObjNumInstances));
  if (sample.FCount < 0) {
    if (instances > kMaxCpuInstances) {
      errorText = "Too high number of cores (" + std::to_string(instances) + ")";
      return false;
    }
    sample.FCount = std::max(instances, 0);
    sample.FPrevious.assign(static_cast<size_t>(sample.FCount), 0);
    sample.FCurrent.assign(static_cast<size_t>(sample.FCount), 0);
  }
  const uint32_t counters = PerfGet32(block, object + kObjNumCounters);
  uint64_t definition = object + PerfGet32(block, object + kObjHeaderLength);
  int64_t offset = -1;
  for (uint32_t k = 0; k < counters; ++k) {
    if (!Inside(block, definition, kCtrSize)) {
      errorText = kCorrupted;
      return false;
    }
    if (PerfGet32(block, definition + kCtrNameTitleIndex) == platform::kPerfProcessorTimeIndex) {
      offset = PerfGet32(block, definition + kCtrCounterOffset);
      break;
    }
    const uint32_t length = PerfGet32(block, definition + kCtrByteLength);
    if (length == 0) break;
    definition += length;
  }
  if (offset < 0) {
    errorText = "Unable to locate the \"% Processor Time\" performance counter";
    return false;
  }
  // Only the instances this block holds are walked, however many the first sample counted.
  const int32_t walk = std::min(sample.FCount, std::max(instances, 0));
  uint64_t instance = object + PerfGet32(block, object + kObjDefinitionLength);
  for (int32_t i = 0; i < walk; ++i) {
    if (!Inside(block, instance, kInstSize)) {
      errorText = kCorrupted;
      return false;
    }
    const uint64_t values = instance + PerfGet32(block, instance + kInstByteLength);
    if (!Inside(block, values, 4) || !Inside(block, values + static_cast<uint64_t>(offset), 8)) {
      errorText = kCorrupted;
      return false;
    }
    sample.FPrevious[static_cast<size_t>(i)] = sample.FCurrent[static_cast<size_t>(i)];
    sample.FCurrent[static_cast<size_t>(i)] =
        PerfGet64(block, values + static_cast<uint64_t>(offset));
    instance = values + PerfGet32(block, values + kBlockByteLength);
  }
  sample.FPreviousTime = sample.FCurrentTime;
  sample.FCurrentTime = PerfGet64(block, kBlockPerfTime100nSec);
  return true;
}

bool CpuSampleUsage(const TCpuSample& sample, int32_t index, double& usage,
                    std::string& errorText) {
  if (index < 0 || index >= sample.FCount) {
    errorText = "CPU index out of bounds";
    return false;
  }
  if (sample.FCurrentTime == sample.FPreviousTime) {
    usage = 0;
    return true;
  }
  const auto i = static_cast<size_t>(index);
  const double idle =
      static_cast<double>(sample.FCurrent[i]) - static_cast<double>(sample.FPrevious[i]);
  const double time =
      static_cast<double>(sample.FCurrentTime) - static_cast<double>(sample.FPreviousTime);
  usage = 1 - idle / time;
  if (usage < 0 && usage > -0.02) usage = 0;
  return true;
}

int64_t CpuLockTimeout(int32_t waiting, uint8_t workMode) {
  const bool patient = workMode == 1 || workMode == 3;
  const int64_t base = patient ? 91000 : 41000;
  const double factor = patient ? 31000 : 15000;
  const int64_t timeout =
      base + static_cast<int64_t>(std::nearbyint(std::sqrt(std::max(waiting, 0)) * factor));
  return timeout > 360000 ? 240000 : timeout;
}

bool ReadProcessList(const std::string& computer, std::vector<std::u16string>* list,
                     std::string& errorText) {
  try {
    TMachineRoot root;
    if (!computer.empty()) {
      if (uint32_t code = ConnectMachine(computer, root); code != 0) {
        errorText = GetSysErrorTextA(code);
        return false;
      }
    }
    TPerfDataLockHold lock(300000 + RandomBelow(60000));
    std::string index;
    if (!ProcessObjectIndex(root, index, errorText)) return false;
    std::unique_ptr<platform::TRegKey> key;
    int32_t code = root.Open(platform::THKey::PerformanceData, "", key);
    platform::TRegValue value;
    if (code == 0) code = key->QueryValue(index, value);
    if (code != 0) {
      errorText = GetSysErrorTextA(static_cast<uint32_t>(code));
      return false;
    }
    std::vector<char> buffer(kProcessBufferStart, '\0');
    while (true) {
      size_t needed = 0;
      code = QueryInto(value, buffer, needed);
      if (code == 0) break;
      const uint64_t size = uint64_t{needed} + kProcessBufferStep;
      if (size > kMaxCountersSize) {
        errorText = kCorrupted;
        return false;
      }
      buffer.resize(size);
    }
    // A read that holds no data block is as corrupt as a cut one.
    if (value.FText.empty() || !HasSignature(std::string_view(buffer.data(), buffer.size()))) {
      errorText = kCorrupted;
      return false;
    }
    return ParseProcessBlock(std::string_view(buffer.data(), buffer.size()), list, errorText);
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

int32_t CountProcesses(const std::string& computer, const std::string& name,
                       std::string& errorText) {
  std::vector<std::u16string> list;
  if (!ReadProcessList(computer, &list, errorText)) return -1;
  const std::u16string wanted = AnsiToWide(name);
  return static_cast<int32_t>(std::count_if(list.begin(), list.end(), [&](const auto& entry) {
    return EqualsAsciiNoCase(entry, wanted);
  }));
}

bool GetCpuUsage(const std::string& computer, int32_t index, double& usage,
                 std::string& errorText) {
  try {
    TCpuSample sample;
    if (!TakeCpuSample(computer, sample, errorText)) return false;
    PerfSleep(kCpuSamplePauseMs);
    if (!TakeCpuSample(computer, sample, errorText)) return false;
    const int32_t instance = index == -1 ? (sample.FCount >= 2 ? sample.FCount - 1 : 0) : index;
    if (!CpuSampleUsage(sample, instance, usage, errorText)) return false;
    usage *= 100;
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

void SetNetwareBinding(const TNetwareBinding* binding) {
  std::lock_guard<std::mutex> lock(NetwareLock());
  gNetware = binding;
}

std::string NetwareErrorText(int32_t code) {
  switch (code) {
    case 0:
      return "";
    case 34817:
      return "Invalid conn";
    case 34824:
      return "Server no slots";
    case 34826:
      return "Server no route";
    case 34879:
      return "Conn table full";
    case 34881:
      return "Tran invalid type";
    case 34887:
      return "Server not found";
    case 34919:
      return "Insufficient resources";
    case 34920:
      return "String translation";
    case 34921:
      return "Access violation";
    case 34928:
      return "Unsupported tran type";
    default:
      return "Netware error #" + std::to_string(code);
  }
}

double GetNetwareCpuUsage(const std::string& server, std::string& errorText) {
  errorText.clear();
  const TNetwareBinding* binding = nullptr;
  {
    std::lock_guard<std::mutex> lock(NetwareLock());
    binding = gNetware;
  }
  if (!binding || binding->FCallsInit() != 0) {
    errorText = "Cannot initialize Novell API";
    return -1;
  }
  uint32_t connection = 0;
  if (int32_t code = binding->FOpenConnByName(server, connection); code != 0) {
    errorText = NetwareErrorText(code);
    return -1;
  }
  double result = -1;
  uint8_t info[148] = {};
  if (binding->FGetFileServerInfo(connection, info) == 0) {
    int32_t utilisation = 0;
    std::memcpy(&utilisation, info + 24, sizeof utilisation);
    result = utilisation;
  }
  binding->FCloseConn(connection);
  return result;
}

int32_t ProcListBulkSize(const std::string& line) {
  int32_t bulk = 0;
  if (!StrToIntStrict(line, bulk)) return 20;
  return std::clamp(bulk, 2, 512);
}

void HandleProcess(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "Process")) {
    reply = "600\ntest is not allowed";
    return;
  }
  const std::string computer = GetLineN(params, 1, true);
  const std::string name = GetLineN(params, 2, true);
  if (name.empty()) {
    reply = "501\nName of the process is not specified";
    return;
  }
  host.FUser.clear();
  host.FPswd.clear();
  ParseConnectAs(params, 3, host.FUser, host.FPswd, AnsiToWide(computer));
  std::string errorText;
  const int32_t count = CountProcesses(computer, name, errorText);
  reply = count >= 0 ? "200\n" + std::to_string(count) : "301\n" + errorText;
  host.Fhost = computer;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = count >= 0;
}

void HandleCPU(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "CPUUsage")) {
    reply = "600\ntest is not allowed";
    return;
  }
  const std::string computer = GetLineN(params, 1, true);
  const bool netware = GetLineN(params, 2, true) == "Netware";
  host.FUser.clear();
  host.FPswd.clear();
  ParseConnectAs(params, 3, host.FUser, host.FPswd, AnsiToWide(computer));
  host.Fhost = computer;
  host.NewIP = ResolveTargetHost(host.Fhost);
  double value = -1;
  std::string errorText;
  if (netware) {
    value = GetNetwareCpuUsage(computer, errorText);
  } else {
    if (!GetCpuUsage(computer, -1, value, errorText)) {
      reply = "301\n" + errorText;
      return;
    }
    if (value < 0) {
      PerfSleep(kCpuRetryPauseMs);
      if (!GetCpuUsage(computer, -1, value, errorText)) {
        reply = "301\n" + errorText;
        return;
      }
    }
  }
  if (value >= 0) {
    reply = "200\n" + FloatToDotStr(value);
    host.hostOk = true;
  } else {
    reply = "301\n" + (errorText.empty() ? std::string("Cannot retrieve data") : errorText);
  }
}

void HandleGetProcessesList(std::string& reply, const std::string& params) {
  if (!AgentFlagByKey(false, "Process")) {
    reply = "600\noperation is not allowed";
    return;
  }
  const std::string computer = GetLineN(params, 1, true);
  std::string user, password;
  ParseConnectAs(params, 2, user, password, AnsiToWide(computer));
  std::vector<std::u16string> list;
  std::string errorText;
  reply = ReadProcessList(computer, &list, errorText) ? ListReply(list) : "301\n" + errorText;
}

void HandleGetProcListSNMP(std::string& reply, const std::string& params) {
  if (!AgentFlagByKey(false, "Process")) {
    reply = "600\noperation is not allowed";
    return;
  }
  try {
    TSnmpToolRec rec;
    int lastLine = 0;
    std::u16string errorText;
    if (!ParseSnmpParams(rec, params, 1, lastLine, errorText)) {
      reply = WideToAnsi(errorText);
      return;
    }
    const int32_t bulk = ProcListBulkSize(GetLineN(params, lastLine + 1, true));
    std::vector<std::u16string> list;
    if (ProcessList(rec, 1024, list, errorText, bulk)) {
      reply = ListReply(list);
    } else {
      reply = "301\nCannot retrieve information\r\n" +
              (errorText.empty() ? std::string("empty list") : WideToAnsi(errorText));
    }
  } catch (const std::exception& e) {
    reply = "301\n" + std::string(e.what());
  }
}

}  // namespace orvik
