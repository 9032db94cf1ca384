#include "platform/perf_counters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/host_paths.h"
#include "platform/os_errors.h"

namespace orvik::platform {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool SameText(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Small files of /proc, read in one go (their sizes read as 0, so no stat first).
std::optional<std::string> ReadSmallFile(const std::string& name) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

double Number(const std::string& word) {
  double value = 0;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

// "key: number" lines of /proc/meminfo, "key number" of /proc/vmstat and /proc/stat.
std::optional<double> KeyedNumber(const std::string& file, std::string_view key) {
  auto text = ReadSmallFile(file);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto words = Words(line);
    if (words.size() < 2) continue;
    std::string name = words[0];
    if (!name.empty() && name.back() == ':') name.pop_back();
    if (name == key) return Number(words[1]);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Processor: the jiffies of /proc/stat's "cpu" lines.

struct TCpuTimes {
  double User = 0, Nice = 0, System = 0, Idle = 0, IoWait = 0, Irq = 0, SoftIrq = 0, Steal = 0;
  double Total() const { return User + Nice + System + Idle + IoWait + Irq + SoftIrq + Steal; }
};

std::optional<TCpuTimes> CpuLine(const std::string& instance) {
  std::string wanted;
  if (SameText(instance, "_Total")) {
    wanted = "cpu";
  } else if (!instance.empty() && std::all_of(instance.begin(), instance.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
    wanted = "cpu" + instance;
  } else {
    return std::nullopt;
  }
  auto text = ReadSmallFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto w = Words(line);
    if (w.size() < 9 || w[0] != wanted) continue;
    TCpuTimes t;
    t.User = Number(w[1]);
    t.Nice = Number(w[2]);
    t.System = Number(w[3]);
    t.Idle = Number(w[4]);
    t.IoWait = Number(w[5]);
    t.Irq = Number(w[6]);
    t.SoftIrq = Number(w[7]);
    t.Steal = Number(w[8]);
    return t;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Processes.

bool ReadProcessEntry(const std::string& procRoot, pid_t pid, TProcessEntry& entry) {
  const std::string dir = procRoot + "/" + std::to_string(pid);
  auto stat = ReadSmallFile(dir + "/stat");
  if (!stat) return false;
  size_t open = stat->find('(');
  size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  entry.FPid = pid;
  entry.FName = stat->substr(open + 1, close - open - 1);
  // Fields from the state (third field of the line): utime is the 14th, stime the 15th and
  // num_threads the 20th.
  uint64_t fields[18] = {};
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (size_t i = 0; i < 18; ++i) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = std::min(rest.find(' '), rest.size());
    std::from_chars(rest.data(), rest.data() + end, fields[i]);
    rest.remove_prefix(end);
  }
  entry.FTicks = fields[11] + fields[12];
  entry.FThreads = static_cast<int64_t>(fields[17]);
  // The kernel keeps 15 characters of the name; the command line has the whole program name.
  if (entry.FName.size() == 15) {
    auto cmdline = ReadSmallFile(dir + "/cmdline");
    if (cmdline && !cmdline->empty()) {
      std::string program = cmdline->substr(0, cmdline->find('\0'));
      size_t slash = program.rfind('/');
      if (slash != std::string::npos) program.erase(0, slash + 1);
      if (program.size() > 15 && program.compare(0, 15, entry.FName) == 0) entry.FName = program;
    }
  }
  return true;
}

// The processes of an instance name "name" or "name#n" (the n-th of that name, from 0).
struct TProcessMatch {
  std::vector<TProcessEntry> Found;
  bool Indexed = false;
};

TProcessMatch MatchProcesses(const std::string& instance) {
  TProcessMatch match;
  std::string name = instance;
  int64_t index = -1;
  size_t hash = instance.rfind('#');
  if (hash != std::string::npos && hash + 1 < instance.size()) {
    int64_t n = 0;
    auto [end, ec] =
        std::from_chars(instance.data() + hash + 1, instance.data() + instance.size(), n);
    if (ec == std::errc() && end == instance.data() + instance.size() && n >= 0) {
      name = instance.substr(0, hash);
      index = n;
    }
  }
  const std::string wanted = Lower(name);
  for (auto& entry : ListProcesses()) {
    if (Lower(entry.FName) == wanted) match.Found.push_back(std::move(entry));
  }
  if (index >= 0) {
    match.Indexed = true;
    if (static_cast<size_t>(index) < match.Found.size()) {
      TProcessEntry one = match.Found[static_cast<size_t>(index)];
      match.Found = {one};
    } else {
      match.Found.clear();
    }
  }
  return match;
}

// ---------------------------------------------------------------------------------------------
// The objects and their counters.

using TReader = std::function<uint32_t(const std::string& instance, TRawCounter& raw)>;

struct TObjectDef {
  bool HasInstances = false;
  // 0 when the instance exists (or is "*").
  std::function<uint32_t(const std::string& instance)> CheckInstance;
  std::map<std::string, TReader> Counters;  // lower-case names
};

uint32_t Gauge(TRawCounter& raw, std::optional<double> value) {
  if (!value) return PDH_CSTATUS_INVALID_DATA;
  raw.FKind = TCounterKind::Gauge;
  raw.FValue = *value;
  return 0;
}

uint32_t Rate(TRawCounter& raw, std::optional<double> value) {
  if (!value) return PDH_CSTATUS_INVALID_DATA;
  raw.FKind = TCounterKind::Rate;
  raw.FValue = *value;
  return 0;
}

uint32_t Fraction(TRawCounter& raw, double value, double base) {
  raw.FKind = TCounterKind::Fraction;
  raw.FValue = value;
  raw.FBase = base;
  return 0;
}

TObjectDef ProcessorObject() {
  TObjectDef o;
  o.HasInstances = true;
  o.CheckInstance = [](const std::string& instance) {
    return instance == "*" || CpuLine(instance) ? 0u : PDH_CSTATUS_NO_INSTANCE;
  };
  auto cpu = [](std::function<double(const TCpuTimes&)> part) -> TReader {
    return [part](const std::string& instance, TRawCounter& raw) {
      auto t = CpuLine(instance);
      if (!t) return PDH_CSTATUS_NO_INSTANCE;
      return Fraction(raw, part(*t), t->Total());
    };
  };
  o.Counters["% processor time"] =
      cpu([](const TCpuTimes& t) { return t.Total() - t.Idle - t.IoWait; });
  o.Counters["% idle time"] = cpu([](const TCpuTimes& t) { return t.Idle + t.IoWait; });
  o.Counters["% user time"] = cpu([](const TCpuTimes& t) { return t.User + t.Nice; });
  o.Counters["% privileged time"] =
      cpu([](const TCpuTimes& t) { return t.System + t.Irq + t.SoftIrq; });
  return o;
}

TObjectDef MemoryObject() {
  TObjectDef o;
  auto meminfo = [](std::string key, double scale, bool whole) -> TReader {
    return [key, scale, whole](const std::string&, TRawCounter& raw) {
      auto kb = KeyedNumber("/proc/meminfo", key);
      if (kb) *kb = whole ? static_cast<double>(static_cast<uint64_t>(*kb * scale)) : *kb * scale;
      return Gauge(raw, kb);
    };
  };
  o.Counters["available bytes"] = meminfo("MemAvailable", 1024, true);
  o.Counters["available kbytes"] = meminfo("MemAvailable", 1, true);
  // Whole megabytes, as the system's counter gives them.
  o.Counters["available mbytes"] = meminfo("MemAvailable", 1.0 / 1024, true);
  o.Counters["committed bytes"] = meminfo("Committed_AS", 1024, true);
  o.Counters["commit limit"] = meminfo("CommitLimit", 1024, true);
  o.Counters["cache bytes"] = meminfo("Cached", 1024, true);
  o.Counters["pages/sec"] = [](const std::string&, TRawCounter& raw) {
    auto a = KeyedNumber("/proc/vmstat", "pgmajfault");
    auto b = KeyedNumber("/proc/vmstat", "pswpin");
    auto c = KeyedNumber("/proc/vmstat", "pswpout");
    if (!a || !b || !c) return PDH_CSTATUS_INVALID_DATA;
    return Rate(raw, *a + *b + *c);
  };
  return o;
}

// Free and total bytes of the drive map's letters ("C:") or of all of them ("_Total").
std::optional<std::pair<double, double>> DriveSpace(const std::string& instance) {
  auto config = HostPathConfig();
  if (!config) return std::nullopt;
  double freeBytes = 0, total = 0;
  bool any = false;
  const bool all = SameText(instance, "_Total");
  for (const auto& [letter, folder] : config->FDrives) {
    if (!all && !(instance.size() == 2 && instance[1] == ':' &&
                  (instance[0] == letter || instance[0] == letter - 'A' + 'a'))) {
      continue;
    }
    struct statvfs st {};
    if (statvfs(folder.c_str(), &st) != 0) continue;
    freeBytes += static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
    total += static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
    any = true;
  }
  if (!any) return std::nullopt;
  return std::make_pair(freeBytes, total);
}

TObjectDef LogicalDiskObject() {
  TObjectDef o;
  o.HasInstances = true;
  o.CheckInstance = [](const std::string& instance) {
    return instance == "*" || DriveSpace(instance) ? 0u : PDH_CSTATUS_NO_INSTANCE;
  };
  o.Counters["% free space"] = [](const std::string& instance, TRawCounter& raw) {
    auto space = DriveSpace(instance);
    if (!space) return PDH_CSTATUS_NO_INSTANCE;
    return Gauge(raw, space->second > 0 ? 100.0 * space->first / space->second : 0.0);
  };
  o.Counters["free megabytes"] = [](const std::string& instance, TRawCounter& raw) {
    auto space = DriveSpace(instance);
    if (!space) return PDH_CSTATUS_NO_INSTANCE;
    return Gauge(raw, static_cast<double>(static_cast<uint64_t>(space->first / 1048576.0)));
  };
  return o;
}

// The fields of a /proc/diskstats line after the name, summed over the whole disks of
// /sys/block for "_Total".
std::optional<std::vector<double>> DiskFields(const std::string& instance) {
  auto text = ReadSmallFile("/proc/diskstats");
  if (!text) return std::nullopt;
  const bool all = SameText(instance, "_Total");
  std::vector<double> sum(11, 0.0);
  bool any = false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto w = Words(line);
    if (w.size() < 14) continue;
    if (all ? access(("/sys/block/" + w[2]).c_str(), F_OK) != 0 : !SameText(w[2], instance)) {
      continue;
    }
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += Number(w[3 + i]);
    any = true;
  }
  if (!any) return std::nullopt;
  return sum;
}

TObjectDef PhysicalDiskObject() {
  TObjectDef o;
  o.HasInstances = true;
  o.CheckInstance = [](const std::string& instance) {
    return instance == "*" || DiskFields(instance) ? 0u : PDH_CSTATUS_NO_INSTANCE;
  };
  // Fields: 0 reads, 2 sectors read, 4 writes, 6 sectors written, 8 in progress, 9 ms busy.
  auto disk = [](std::function<double(const std::vector<double>&)> pick, bool rate) -> TReader {
    return [pick, rate](const std::string& instance, TRawCounter& raw) {
      auto f = DiskFields(instance);
      if (!f) return PDH_CSTATUS_NO_INSTANCE;
      return rate ? Rate(raw, pick(*f)) : Gauge(raw, pick(*f));
    };
  };
  o.Counters["disk reads/sec"] = disk([](auto& f) { return f[0]; }, true);
  o.Counters["disk writes/sec"] = disk([](auto& f) { return f[4]; }, true);
  o.Counters["disk read bytes/sec"] = disk([](auto& f) { return f[2] * 512; }, true);
  o.Counters["disk write bytes/sec"] = disk([](auto& f) { return f[6] * 512; }, true);
  o.Counters["disk bytes/sec"] = disk([](auto& f) { return (f[2] + f[6]) * 512; }, true);
  // Busy milliseconds per second, as percent.
  o.Counters["% disk time"] = disk([](auto& f) { return f[9] / 10; }, true);
  o.Counters["current disk queue length"] = disk([](auto& f) { return f[8]; }, false);
  return o;
}

// Fields of an interface's /proc/net/dev line: 0 bytes in, 1 packets in, 8 bytes out,
// 9 packets out.
std::optional<std::vector<double>> InterfaceFields(const std::string& instance) {
  auto text = ReadSmallFile("/proc/net/dev");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = Words(line.substr(0, colon));
    if (name.size() != 1 || !SameText(name[0], instance)) continue;
    auto w = Words(line.substr(colon + 1));
    if (w.size() < 10) return std::nullopt;
    std::vector<double> f;
    for (const auto& word : w) f.push_back(Number(word));
    return f;
  }
  return std::nullopt;
}

TObjectDef NetworkObject() {
  TObjectDef o;
  o.HasInstances = true;
  o.CheckInstance = [](const std::string& instance) {
    return instance == "*" || InterfaceFields(instance) ? 0u : PDH_CSTATUS_NO_INSTANCE;
  };
  auto net = [](std::function<double(const std::vector<double>&)> pick) -> TReader {
    return [pick](const std::string& instance, TRawCounter& raw) {
      auto f = InterfaceFields(instance);
      if (!f) return PDH_CSTATUS_NO_INSTANCE;
      return Rate(raw, pick(*f));
    };
  };
  o.Counters["bytes received/sec"] = net([](auto& f) { return f[0]; });
  o.Counters["bytes sent/sec"] = net([](auto& f) { return f[8]; });
  o.Counters["bytes total/sec"] = net([](auto& f) { return f[0] + f[8]; });
  o.Counters["packets received/sec"] = net([](auto& f) { return f[1]; });
  o.Counters["packets sent/sec"] = net([](auto& f) { return f[9]; });
  o.Counters["packets/sec"] = net([](auto& f) { return f[1] + f[9]; });
  return o;
}

TObjectDef SystemObject() {
  TObjectDef o;
  o.Counters["processes"] = [](const std::string&, TRawCounter& raw) {
    return Gauge(raw, static_cast<double>(ListProcesses().size()));
  };
  o.Counters["threads"] = [](const std::string&, TRawCounter& raw) {
    // The fourth field of /proc/loadavg is "running/existing" scheduling entities.
    auto text = ReadSmallFile("/proc/loadavg");
    if (!text) return PDH_CSTATUS_INVALID_DATA;
    auto w = Words(*text);
    if (w.size() < 4 || w[3].find('/') == std::string::npos) return PDH_CSTATUS_INVALID_DATA;
    return Gauge(raw, Number(w[3].substr(w[3].find('/') + 1)));
  };
  o.Counters["system up time"] = [](const std::string&, TRawCounter& raw) {
    auto text = ReadSmallFile("/proc/uptime");
    if (!text) return PDH_CSTATUS_INVALID_DATA;
    auto w = Words(*text);
    if (w.empty()) return PDH_CSTATUS_INVALID_DATA;
    return Gauge(raw, Number(w[0]));
  };
  o.Counters["processor queue length"] = [](const std::string&, TRawCounter& raw) {
    return Gauge(raw, KeyedNumber("/proc/stat", "procs_running"));
  };
  o.Counters["context switches/sec"] = [](const std::string&, TRawCounter& raw) {
    return Rate(raw, KeyedNumber("/proc/stat", "ctxt"));
  };
  return o;
}

// /proc/<pid>/statm: size, resident and shared pages.
std::optional<std::vector<double>> Statm(pid_t pid) {
  auto text = ReadSmallFile("/proc/" + std::to_string(pid) + "/statm");
  if (!text) return std::nullopt;
  auto w = Words(*text);
  if (w.size() < 3) return std::nullopt;
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  return std::vector<double>{Number(w[0]) * page, Number(w[1]) * page, Number(w[2]) * page};
}

TObjectDef ProcessObject() {
  TObjectDef o;
  o.HasInstances = true;
  o.CheckInstance = [](const std::string& instance) {
    return instance == "*" || !MatchProcesses(instance).Found.empty() ? 0u
                                                                      : PDH_CSTATUS_NO_INSTANCE;
  };
  auto process = [](std::function<uint32_t(const TProcessEntry&, TRawCounter&)> read) -> TReader {
    return [read](const std::string& instance, TRawCounter& raw) {
      auto match = MatchProcesses(instance);
      if (match.Found.empty()) return PDH_CSTATUS_NO_INSTANCE;
      if (match.Found.size() > 1) return kPerfMultipleInstances;
      return read(match.Found[0], raw);
    };
  };
  o.Counters["% processor time"] = process([](const TProcessEntry& e, TRawCounter& raw) {
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    return Rate(raw, static_cast<double>(e.FTicks) * 100.0 / hz);
  });
  auto memory = [process](size_t field) {
    return process([field](const TProcessEntry& e, TRawCounter& raw) {
      auto m = Statm(e.FPid);
      if (!m) return PDH_CSTATUS_NO_INSTANCE;
      double value = field == 3 ? (*m)[1] - (*m)[2] : (*m)[field];
      return Gauge(raw, value);
    });
  };
  o.Counters["working set"] = memory(1);
  o.Counters["virtual bytes"] = memory(0);
  o.Counters["private bytes"] = memory(3);
  o.Counters["thread count"] = process([](const TProcessEntry& e, TRawCounter& raw) {
    return Gauge(raw, static_cast<double>(e.FThreads));
  });
  o.Counters["handle count"] = process([](const TProcessEntry& e, TRawCounter& raw) {
    DIR* dir = opendir(("/proc/" + std::to_string(e.FPid) + "/fd").c_str());
    if (!dir) return PDH_CSTATUS_INVALID_DATA;
    double count = 0;
    while (dirent* d = readdir(dir)) {
      if (d->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return Gauge(raw, count);
  });
  o.Counters["id process"] = process([](const TProcessEntry& e, TRawCounter& raw) {
    return Gauge(raw, static_cast<double>(e.FPid));
  });
  return o;
}

class TProcCounterSource final : public TCounterSource {
 public:
  TProcCounterSource() {
    FObjects["processor"] = ProcessorObject();
    FObjects["memory"] = MemoryObject();
    FObjects["logicaldisk"] = LogicalDiskObject();
    FObjects["physicaldisk"] = PhysicalDiskObject();
    FObjects["network interface"] = NetworkObject();
    FObjects["system"] = SystemObject();
    FObjects["process"] = ProcessObject();
  }

  uint32_t Validate(const TCounterPath& path) const override {
    const TObjectDef* object = nullptr;
    const TReader* reader = nullptr;
    return Find(path, object, reader);
  }

  uint32_t Read(const TCounterPath& path, TRawCounter& raw) const override {
    const TObjectDef* object = nullptr;
    const TReader* reader = nullptr;
    if (uint32_t status = Find(path, object, reader); status != 0) return status;
    if (path.FInstance == "*") return kPerfMultipleInstances;
    return (*reader)(path.FInstance, raw);
  }

 private:
  uint32_t Find(const TCounterPath& path, const TObjectDef*& object, const TReader*& reader) const {
    auto o = FObjects.find(Lower(path.FObject));
    if (o == FObjects.end()) return PDH_CSTATUS_NO_OBJECT;
    auto c = o->second.Counters.find(Lower(path.FCounter));
    if (c == o->second.Counters.end()) return PDH_CSTATUS_NO_COUNTER;
    if (o->second.HasInstances != path.FHasInstance) return PDH_CSTATUS_NO_INSTANCE;
    if (path.FHasInstance && o->second.CheckInstance(path.FInstance) != 0) {
      return PDH_CSTATUS_NO_INSTANCE;
    }
    object = &o->second;
    reader = &c->second;
    return 0;
  }

  std::map<std::string, TObjectDef> FObjects;
};

// ---------------------------------------------------------------------------------------------

class TFileCounterSource final : public TCounterSource {
 public:
  explicit TFileCounterSource(std::string fileName) : FFileName(std::move(fileName)) {}

  uint32_t Validate(const TCounterPath& path) const override {
    double value = 0;
    uint32_t status = Lookup(path, value);
    return status == kPerfMultipleInstances ? 0 : status;
  }

  uint32_t Read(const TCounterPath& path, TRawCounter& raw) const override {
    double value = 0;
    if (uint32_t status = Lookup(path, value); status != 0) return status;
    return Gauge(raw, value);
  }

 private:
  uint32_t Lookup(const TCounterPath& path, double& value) const {
    std::ifstream in(FFileName);
    std::string line;
    bool object = false, counter = false, instances = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t eq = line.rfind('=');
      TCounterPath p;
      if (eq == std::string::npos || !ParseCounterPath(line.substr(0, eq), p)) continue;
      if (!SameText(p.FObject, path.FObject)) continue;
      object = true;
      if (!SameText(p.FCounter, path.FCounter)) continue;
      counter = true;
      if (p.FHasInstance != path.FHasInstance) continue;
      if (path.FInstance == "*") {
        instances = true;
        continue;
      }
      if (!SameText(p.FInstance, path.FInstance)) continue;
      value = Number(line.substr(eq + 1));
      return 0;
    }
    if (instances) return kPerfMultipleInstances;
    if (!object) return PDH_CSTATUS_NO_OBJECT;
    return counter ? PDH_CSTATUS_NO_INSTANCE : PDH_CSTATUS_NO_COUNTER;
  }

  std::string FFileName;
};

struct TSourceSlot {
  std::mutex Lock;
  std::shared_ptr<const TCounterSource> Source;
};

TSourceSlot& Slot() {
  static TSourceSlot* slot = new TSourceSlot();  // never freed: readers may outlive main()
  return *slot;
}

std::shared_ptr<const TCounterSource> CurrentSource() {
  std::lock_guard<std::mutex> lock(Slot().Lock);
  if (!Slot().Source) Slot().Source = ProcCounterSource();
  return Slot().Source;
}

std::optional<std::string> StatusText(uint32_t code) {
  switch (code) {
    case PDH_CSTATUS_NO_MACHINE:
      return "Unable to connect to the specified computer, or the computer is offline.";
    case PDH_CSTATUS_NO_INSTANCE:
      return "The specified instance is not present.";
    case PDH_NO_DATA:
      return "No data to return.";
    case PDH_CSTATUS_NO_OBJECT:
      return "Unable to find the specified object on the computer.";
    case PDH_CSTATUS_NO_COUNTER:
      return "Unable to find the specified counter on the computer.";
    case PDH_CSTATUS_INVALID_DATA:
      return "The returned data is not valid.";
    case PDH_INVALID_HANDLE:
      return "The handle is not a valid counter or query handle.";
    case PDH_INVALID_ARGUMENT:
      return "A required argument is missing or incorrect.";
    case PDH_CSTATUS_BAD_COUNTERNAME:
      return "Unable to parse the counter path. Check the format and syntax of the specified "
             "path.";
    case PDH_INVALID_DATA:
      return "The data is not valid.";
    case kPerfMultipleInstances:
      return "The counter path names more than one instance.";
    default:
      return std::nullopt;
  }
}

}  // namespace

const void* PerfCounterModule() {
  static const char kModule = 0;
  static std::once_flag once;
  std::call_once(once, [] { RegisterMessageTable(&kModule, StatusText); });
  return &kModule;
}

bool ParseCounterPath(const std::string& path, TCounterPath& parsed) {
  parsed = TCounterPath();
  std::string rest = path;
  if (rest.rfind("\\\\", 0) == 0) {
    size_t slash = rest.find('\\', 2);
    if (slash == std::string::npos) return false;
    parsed.FMachine = rest.substr(2, slash - 2);
    if (parsed.FMachine.empty()) return false;
    rest.erase(0, slash);
  }
  if (rest.size() < 4 || rest[0] != '\\') return false;
  size_t last = rest.rfind('\\');
  if (last == 0) return false;
  parsed.FCounter = rest.substr(last + 1);
  std::string object = rest.substr(1, last - 1);
  size_t open = object.find('(');
  if (open != std::string::npos) {
    if (object.back() != ')') return false;
    parsed.FInstance = object.substr(open + 1, object.size() - open - 2);
    parsed.FHasInstance = true;
    object.erase(open);
  }
  parsed.FObject = object;
  return !parsed.FObject.empty() && !parsed.FCounter.empty() &&
         (!parsed.FHasInstance || !parsed.FInstance.empty());
}

std::shared_ptr<const TCounterSource> ProcCounterSource() {
  static auto source = std::make_shared<const TProcCounterSource>();
  return source;
}

std::shared_ptr<const TCounterSource> FileCounterSource(const std::string& fileName) {
  return std::make_shared<const TFileCounterSource>(fileName);
}

void SetCounterSource(std::shared_ptr<const TCounterSource> source) {
  std::lock_guard<std::mutex> lock(Slot().Lock);
  Slot().Source = std::move(source);
}

bool IsThisMachine(const std::string& machine) {
  if (machine.empty() || machine == "." || SameText(machine, "localhost") ||
      machine.rfind("127.", 0) == 0) {
    return true;
  }
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && SameText(machine, name)) return true;
  auto config = HostPathConfig();
  return config && config->FIsLocalName && config->FIsLocalName(machine);
}

uint32_t PerfValidatePath(const std::string& path) {
  TCounterPath parsed;
  if (!ParseCounterPath(path, parsed)) return PDH_CSTATUS_BAD_COUNTERNAME;
  if (!IsThisMachine(parsed.FMachine)) return PDH_CSTATUS_NO_MACHINE;
  return CurrentSource()->Validate(parsed);
}

uint32_t TPerfQuery::AddCounter(const std::string& path) {
  if (uint32_t status = PerfValidatePath(path); status != 0) return status;
  ParseCounterPath(path, FPath);
  FSource = CurrentSource();
  FAdded = true;
  FReadings = 0;
  return 0;
}

uint32_t TPerfQuery::Collect() {
  if (!FAdded) return PDH_NO_DATA;
  TRawCounter raw;
  FLastStatus = FSource->Read(FPath, raw);
  if (FLastStatus == 0) {
    raw.FTimeNs = MonotonicNs();
    FPrevious = FCurrent;
    FCurrent = raw;
    ++FReadings;
  }
  return 0;
}

uint32_t TPerfQuery::FormattedDouble(double& value) const {
  if (!FAdded) return PDH_INVALID_HANDLE;
  if (FLastStatus != 0) return FLastStatus;
  if (FReadings == 0) return PDH_INVALID_DATA;
  if (FCurrent.FKind == TCounterKind::Gauge) {
    value = FCurrent.FValue;
    return 0;
  }
  if (FReadings < 2) return PDH_INVALID_DATA;
  const double change = FCurrent.FValue - FPrevious.FValue;
  if (change < 0) return PDH_CSTATUS_INVALID_DATA;  // the figure was reset between readings
  if (FCurrent.FKind == TCounterKind::Rate) {
    const double seconds = static_cast<double>(FCurrent.FTimeNs - FPrevious.FTimeNs) / 1e9;
    value = seconds > 0 ? change / seconds : 0;
    return 0;
  }
  const double base = FCurrent.FBase - FPrevious.FBase;
  value = base > 0 ? std::clamp(100.0 * change / base, 0.0, 100.0) : 0;
  return 0;
}

std::vector<TProcessEntry> ListProcesses(const std::string& procRoot) {
  std::vector<TProcessEntry> list;
  DIR* dir = opendir(procRoot.c_str());
  if (!dir) return list;
  while (dirent* d = readdir(dir)) {
    pid_t pid = 0;
    const char* name = d->d_name;
    auto [end, ec] = std::from_chars(name, name + std::char_traits<char>::length(name), pid);
    if (ec != std::errc() || *end != '\0' || pid <= 0) continue;
    TProcessEntry entry;
    if (ReadProcessEntry(procRoot, pid, entry)) list.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(list.begin(), list.end(),
            [](const TProcessEntry& a, const TProcessEntry& b) { return a.FPid < b.FPid; });
  return list;
}

}  // namespace orvik::platform
