#include "platform/perf_data.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/codepage.h"
#include "platform/perf_counters.h"
#include "platform/registry.h"

namespace orvik::platform {

using namespace perf_layout;

namespace {

constexpr uint32_t kTypeRawCount64 = 0x00010500;     // a 64-bit count
constexpr uint32_t kTypeTimer100ns = 0x20510500;     // busy time in 100 ns
constexpr uint32_t kTypeTimer100nsInv = 0x21510500;  // idle time in 100 ns

constexpr const char* kPerflibKey = "software\\microsoft\\windows nt\\currentversion\\perflib";

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// One object: header, counter definitions, instances each followed by its counter block.
std::string BuildObject(const TPerfObjectContent& object) {
  const size_t counters = object.FCounterIndexes.size();
  const size_t definitionLength = kObjSize + kCtrSize * counters;
  const size_t blockLength = 8 + 8 * counters;
  std::string out(definitionLength, '\0');
  PerfPut32(out, kObjDefinitionLength, static_cast<uint32_t>(definitionLength));
  PerfPut32(out, kObjHeaderLength, kObjSize);
  PerfPut32(out, kObjNameTitleIndex, object.FTitleIndex);
  PerfPut32(out, kObjNumCounters, static_cast<uint32_t>(counters));
  PerfPut32(out, kObjNumInstances, static_cast<uint32_t>(object.FInstances.size()));
  for (size_t i = 0; i < counters; ++i) {
    const size_t at = kObjSize + kCtrSize * i;
    PerfPut32(out, at + kCtrByteLength, kCtrSize);
    PerfPut32(out, at + kCtrNameTitleIndex, object.FCounterIndexes[i]);
    PerfPut32(out, at + kCtrCounterType,
              i < object.FCounterTypes.size() ? object.FCounterTypes[i] : kTypeRawCount64);
    PerfPut32(out, at + kCtrCounterSize, 8);
    PerfPut32(out, at + kCtrCounterOffset, static_cast<uint32_t>(8 + 8 * i));
  }
  for (const auto& instance : object.FInstances) {
    const size_t nameBytes = (instance.FName.size() + 1) * 2;
    const size_t instanceLength = kInstSize + Align8(nameBytes);
    size_t at = out.size();
    out.resize(at + instanceLength + blockLength, '\0');
    PerfPut32(out, at + kInstByteLength, static_cast<uint32_t>(instanceLength));
    PerfPut32(out, at + kInstNameOffset, kInstSize);
    PerfPut32(out, at + kInstNameLength, static_cast<uint32_t>(nameBytes));
    for (size_t c = 0; c < instance.FName.size(); ++c) {
      out[at + kInstSize + 2 * c] = static_cast<char>(instance.FName[c] & 0xFF);
      out[at + kInstSize + 2 * c + 1] = static_cast<char>(instance.FName[c] >> 8);
    }
    at += instanceLength;
    PerfPut32(out, at + kBlockByteLength, static_cast<uint32_t>(blockLength));
    for (size_t c = 0; c < counters && c < instance.FValues.size(); ++c) {
      PerfPut64(out, at + 8 + 8 * c, instance.FValues[c]);
    }
  }
  PerfPut32(out, kObjTotalByteLength, static_cast<uint32_t>(out.size()));
  return out;
}

std::optional<std::string> ReadText(const std::string& name) {
  std::ifstream in(name);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double TicksTo100ns() { return 1e7 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

std::u16string HostName16() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return Utf8Decode(name);
}

// The performance-data root and the counter names of the local machine.
class TPerfDataStore final : public TRegistryStore {
 public:
  bool KeyExists(THKey root, const std::string& path) const override {
    if (root == THKey::PerformanceData) return path.empty();
    return root == THKey::LocalMachine && (Same(path, kPerflibKey) || IsNamesKey(path));
  }

  std::optional<TRegValue> ReadValue(THKey root, const std::string& path,
                                     const std::string& name) const override {
    TRegValue value;
    if (root == THKey::LocalMachine && IsNamesKey(path) && Same(name, "Counters")) {
      value.FType = TRegValueType::MultiString;
      value.FText = PerfCounterNames();
      return value;
    }
    if (root != THKey::PerformanceData || !path.empty()) return std::nullopt;
    std::vector<TPerfObjectContent> objects;
    if (name == "230" || Same(name, "Global")) objects.push_back(ProcessObjectContent());
    if (name == "238" || Same(name, "Global")) objects.push_back(ProcessorObjectContent());
    if (objects.empty()) return std::nullopt;
    value.FType = TRegValueType::Binary;
    value.FText = BuildPerfDataBlock(objects, PerfTimeNow100nSec(), HostName16());
    return value;
  }

  std::vector<std::string> SubKeys(THKey root, const std::string& path) const override {
    if (root == THKey::LocalMachine && Same(path, kPerflibKey)) return {"009"};
    return {};
  }

  std::vector<std::string> ValueNames(THKey root, const std::string& path) const override {
    if (root == THKey::PerformanceData && path.empty()) return {"Global", "230", "238"};
    if (root == THKey::LocalMachine && IsNamesKey(path)) return {"Counters"};
    return {};
  }

 private:
  static bool Same(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  static bool IsNamesKey(const std::string& path) {
    return Same(path, std::string(kPerflibKey) + "\\009");
  }
};

}  // namespace

void PerfPut32(std::string& data, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PerfPut64(std::string& data, size_t at, uint64_t value) {
  PerfPut32(data, at, static_cast<uint32_t>(value));
  PerfPut32(data, at + 4, static_cast<uint32_t>(value >> 32));
}

std::string BuildPerfDataBlock(const std::vector<TPerfObjectContent>& objects,
                               uint64_t perfTime100nSec, std::u16string_view systemName) {
  const size_t nameBytes = (systemName.size() + 1) * 2;
  const size_t headerLength = kBlockSize + Align8(nameBytes);
  std::string out(headerLength, '\0');
  const char16_t signature[4] = {u'P', u'E', u'R', u'F'};
  for (int i = 0; i < 4; ++i) out[kBlockSignature + 2 * i] = static_cast<char>(signature[i]);
  PerfPut32(out, 8, 1);   // little-endian
  PerfPut32(out, 12, 1);  // version
  PerfPut32(out, kBlockHeaderLength, static_cast<uint32_t>(headerLength));
  PerfPut32(out, kBlockNumObjectTypes, static_cast<uint32_t>(objects.size()));
  PerfPut64(out, kBlockPerfTime100nSec, perfTime100nSec);
  PerfPut32(out, kBlockSystemNameLength, static_cast<uint32_t>(nameBytes));
  PerfPut32(out, kBlockSystemNameOffset, kBlockSize);
  for (size_t c = 0; c < systemName.size(); ++c) {
    out[kBlockSize + 2 * c] = static_cast<char>(systemName[c] & 0xFF);
    out[kBlockSize + 2 * c + 1] = static_cast<char>(systemName[c] >> 8);
  }
  for (const auto& object : objects) out += BuildObject(object);
  PerfPut32(out, kBlockTotalByteLength, static_cast<uint32_t>(out.size()));
  return out;
}

uint64_t PerfTimeNow100nSec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

TPerfObjectContent ProcessObjectContent() {
  TPerfObjectContent object;
  object.FTitleIndex = kPerfProcessIndex;
  object.FCounterIndexes = {kPerfProcessorTimeIndex, kPerfIdProcessIndex};
  object.FCounterTypes = {kTypeTimer100ns, kTypeRawCount64};
  const double scale = TicksTo100ns();
  uint64_t total = 0;
  for (const auto& process : ListProcesses()) {
    const auto time = static_cast<uint64_t>(static_cast<double>(process.FTicks) * scale);
    total += time;
    object.FInstances.push_back(
        {Utf8Decode(process.FName), {time, static_cast<uint64_t>(process.FPid)}});
  }
  // The idle time of all processors stands for the system's idle process.
  uint64_t idle = 0;
  if (auto stat = ReadText("/proc/stat")) {
    std::istringstream in(*stat);
    std::string cpu;
    double user = 0, nice = 0, system = 0, idleTicks = 0, ioWait = 0;
    if (in >> cpu >> user >> nice >> system >> idleTicks >> ioWait && cpu == "cpu") {
      idle = static_cast<uint64_t>((idleTicks + ioWait) * scale);
    }
  }
  object.FInstances.push_back({u"Idle", {idle, 0}});
  object.FInstances.push_back({u"_Total", {total + idle, 0}});
  return object;
}

TPerfObjectContent ProcessorObjectContent() {
  TPerfObjectContent object;
  object.FTitleIndex = kPerfProcessorIndex;
  object.FCounterIndexes = {kPerfProcessorTimeIndex};
  object.FCounterTypes = {kTypeTimer100nsInv};
  const double scale = TicksTo100ns();
  double totalIdle = 0;
  size_t count = 0;
  if (auto stat = ReadText("/proc/stat")) {
    std::istringstream in(*stat);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
      std::istringstream fields(line);
      std::string name;
      double user = 0, nice = 0, system = 0, idle = 0, ioWait = 0;
      if (!(fields >> name >> user >> nice >> system >> idle >> ioWait)) continue;
      const double idleTime = (idle + ioWait) * scale;
      totalIdle += idleTime;
      ++count;
      object.FInstances.push_back({Utf8Decode(name.substr(3)), {static_cast<uint64_t>(idleTime)}});
    }
  }
  // The total is the mean of the processors, so that it runs at the clock's pace like each one.
  const double mean = count > 0 ? totalIdle / static_cast<double>(count) : 0;
  object.FInstances.push_back({u"_Total", {static_cast<uint64_t>(mean)}});
  return object;
}

std::string PerfCounterNames() {
  static const char kNames[] =
      "1\0"
      "1847\0"
      "2\0"
      "System\0"
      "4\0"
      "Memory\0"
      "6\0"
      "% Processor Time\0"
      "230\0"
      "Process\0"
      "238\0"
      "Processor\0"
      "784\0"
      "ID Process\0";
  return std::string(kNames, sizeof kNames - 1);
}

void InstallPerformanceData() {
  auto store = std::make_shared<const TPerfDataStore>();
  MountRegistrySubtree(THKey::PerformanceData, "", store);
  MountRegistrySubtree(THKey::LocalMachine, kPerflibKey, store);
}

}  // namespace orvik::platform
