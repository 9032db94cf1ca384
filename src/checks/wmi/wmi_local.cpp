// The local backend: the management classes the checks read, answered from this machine's
// own facts (/proc, /sys, the drive map of the host layers, the service layer, the disks'
// S.M.A.R.T. data). The namespaces root\cimv2 and root\wmi exist; a class that is not here
// answers "Invalid class", as a machine without that provider does.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "checks/wmi/wmi_backend.h"
#include "checks/wmi/wmi_local.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/agent_log.h"
#include "core/service_mode.h"
#include "platform/ata_smart.h"
#include "platform/host_paths.h"
#include "platform/os_process.h"
#include "platform/os_privileges.h"
#include "platform/service_manager.h"

namespace orvik {

namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TVariant Text(std::string_view utf8) { return TVariant(Utf8ToWide(utf8)); }
// 64-bit counters travel as decimal text, as the provider hands them out.
TVariant Counter(uint64_t value) { return Text(std::to_string(value)); }
TVariant Int(int64_t value) { return TVariant(value); }

// /proc/meminfo in bytes by field name.
std::map<std::string, uint64_t> ReadMemInfo() {
  std::map<std::string, uint64_t> out;
  std::istringstream in(ReadWholeFile("/proc/meminfo"));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    unsigned long long value = 0;
    if (std::sscanf(line.c_str() + colon + 1, "%llu", &value) != 1) continue;
    if (line.find(" kB") != std::string::npos) value *= 1024;
    out[line.substr(0, colon)] = value;
  }
  return out;
}

double BootTime() {
  std::istringstream in(ReadWholeFile("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
  }
  return 0;
}

uint64_t ClockTicks() {
  long t = sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<uint64_t>(t) : 100;
}

std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr) return res->pw_name;
  return std::to_string(uid);
}

// The process's name: the kernel's short name, or the program file's name when that begins
// with it (the short name is cut at 15 characters).
std::string ProcessCaption(const std::string& dir, const std::string& comm) {
  std::string cmdline = ReadWholeFile(dir + "/cmdline");
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  std::string base = argv0.substr(argv0.find_last_of('/') == std::string::npos
                                      ? 0
                                      : argv0.find_last_of('/') + 1);
  if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0) return base;
  return comm;
}

bool ReadProcess(pid_t pid, TWmiObject& obj, uid_t* ownerUid = nullptr) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = ReadWholeFile(dir + "/stat");
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::string comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  std::string word;
  while (rest >> word) f.push_back(word);
  if (f.size() < 22) return false;
  auto num = [&](size_t field) { return std::strtoull(f[field - 3].c_str(), nullptr, 10); };
  long page = sysconf(_SC_PAGESIZE);
  uint64_t pageSize = page > 0 ? static_cast<uint64_t>(page) : 4096;
  uint64_t ticks = ClockTicks();

  uint64_t handles = 0;
  if (DIR* d = opendir((dir + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++handles;
    }
    closedir(d);
  }
  uint64_t privatePages = 0;
  {
    std::istringstream statm(ReadWholeFile(dir + "/statm"));
    uint64_t v[6] = {};
    for (uint64_t& x : v) statm >> x;
    privatePages = v[5] * pageSize;  // data and stack
  }
  uid_t uid = 0;
  {
    std::istringstream status(ReadWholeFile(dir + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
    }
  }
  if (ownerUid) *ownerUid = uid;

  std::string caption = ProcessCaption(dir, comm);
  std::string cmdline = ReadWholeFile(dir + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  cmdline = TrimText(cmdline);
  char exe[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  std::string exePath = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();

  obj.FClass = "Win32_Process";
  obj.FKey = std::to_string(pid);
  obj.Set("Caption", Text(caption));
  obj.Set("CommandLine", cmdline.empty() ? TVariant(TVarNull{}) : Text(cmdline));
  obj.Set("CreationDate",
          Text(FormatCimDateTime(BootTime() + static_cast<double>(num(22)) / ticks)));
  obj.Set("CSName", Text(GetLocalHostName()));
  obj.Set("Description", Text(caption));
  obj.Set("ExecutablePath", exePath.empty() ? TVariant(TVarNull{}) : Text(exePath));
  obj.Set("Handle", Text(obj.FKey));
  obj.Set("HandleCount", Int(static_cast<int64_t>(handles)));
  obj.Set("KernelModeTime", Counter(num(15) * 10000000 / ticks));
  obj.Set("Name", Text(caption));
  obj.Set("PageFaults", Int(static_cast<int64_t>(num(10) + num(12))));
  obj.Set("ParentProcessId", Int(static_cast<int64_t>(num(4))));
  obj.Set("Priority", Int(static_cast<int64_t>(std::strtoll(f[18 - 3].c_str(), nullptr, 10))));
  obj.Set("PrivatePageCount", Counter(privatePages));
  obj.Set("ProcessId", Int(pid));
  obj.Set("SessionId", Int(0));
  obj.Set("ThreadCount", Int(static_cast<int64_t>(num(20))));
  obj.Set("UserModeTime", Counter(num(14) * 10000000 / ticks));
  obj.Set("VirtualSize", Counter(num(23)));
  obj.Set("WorkingSetSize", Counter(num(24) * pageSize));
  return true;
}

std::vector<pid_t> ListPids() {
  std::vector<pid_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

void LoadProcesses(TWmiClass& cls) {
  for (pid_t pid : ListPids()) {
    TWmiObject obj;
    if (ReadProcess(pid, obj)) cls.FInstances.push_back(std::move(obj));  // ended meanwhile: skip
  }
}

const char* DriveDescription(uint32_t type) {
  switch (type) {
    case platform::DRIVE_REMOVABLE: return "Removable Disk";
    case platform::DRIVE_FIXED: return "Local Fixed Disk";
    case platform::DRIVE_REMOTE: return "Network Connection";
    case platform::DRIVE_CDROM: return "CD-ROM Disc";
    case platform::DRIVE_RAMDISK: return "RAM Disk";
    default: return "Unknown";
  }
}

// Free space is the file system's total free space (statvfs f_bfree), the figure the local
// drive space test reports, so that this machine reads the same by any of its names.
void LoadLogicalDisks(TWmiClass& cls) {
  for (const TLocalDrive& drive : LocalDriveMap()) {
    uint64_t available = 0, size = 0, free = 0;
    if (!platform::DiskFreeSpace(drive.FFolder, available, size, free)) continue;
    TWmiObject obj;
    obj.FClass = "Win32_LogicalDisk";
    obj.FKey = drive.FLetter;
    obj.Set("Caption", Text(drive.FLetter));
    obj.Set("Description", Text(DriveDescription(drive.FType)));
    obj.Set("DeviceID", Text(drive.FLetter));
    obj.Set("DriveType", Int(drive.FType));
    obj.Set("FileSystem", Text(drive.FFileSystem));
    obj.Set("FreeSpace", Counter(free));
    obj.Set("Name", Text(drive.FLetter));
    obj.Set("Size", Counter(size));
    obj.Set("VolumeName", Text(drive.FLabel));
    cls.FInstances.push_back(std::move(obj));
  }
}

void LoadMemoryCounters(TWmiClass& cls) {
  auto mem = ReadMemInfo();
  TWmiObject obj;
  obj.FClass = "Win32_PerfRawData_PerfOS_Memory";
  obj.Set("AvailableBytes", Counter(mem["MemAvailable"]));
  obj.Set("CacheBytes", Counter(mem["Cached"]));
  obj.Set("CommitLimit", Counter(mem["CommitLimit"]));
  obj.Set("CommittedBytes", Counter(mem["Committed_AS"]));
  cls.FInstances.push_back(std::move(obj));
}

void LoadPhysicalMemory(TWmiClass& cls) {
  auto mem = ReadMemInfo();
  TWmiObject obj;
  obj.FClass = "Win32_PhysicalMemory";
  obj.FKey = "Physical Memory 0";
  obj.Set("BankLabel", Text("BANK 0"));
  obj.Set("Capacity", Counter(mem["MemTotal"]));
  obj.Set("DeviceLocator", Text("DIMM 0"));
  obj.Set("Tag", Text("Physical Memory 0"));
  cls.FInstances.push_back(std::move(obj));
}

void LoadPagefiles(TWmiClass& cls) {
  std::istringstream in(ReadWholeFile("/proc/swaps"));
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string name, type;
    uint64_t sizeKb = 0, usedKb = 0;
    if (!(row >> name >> type >> sizeKb >> usedKb)) continue;
    TWmiObject obj;
    obj.FClass = "Win32_PageFileUsage";
    obj.FKey = name;
    obj.Set("AllocatedBaseSize", Int(static_cast<int64_t>(sizeKb / 1024)));
    obj.Set("Caption", Text(name));
    obj.Set("CurrentUsage", Int(static_cast<int64_t>(usedKb / 1024)));
    obj.Set("Name", Text(name));
    obj.Set("PeakUsage", Int(static_cast<int64_t>(usedKb / 1024)));
    cls.FInstances.push_back(std::move(obj));
  }
}

void LoadOperatingSystem(TWmiClass& cls) {
  auto mem = ReadMemInfo();
  TOSVersionInfoEx ver{};
  GetOSVersionInfo(ver);
  std::string version = std::to_string(ver.dwMajorVersion) + "." +
                        std::to_string(ver.dwMinorVersion) + "." +
                        std::to_string(ver.dwBuildNumber);
  std::string distro = WideToUtf8(ver.szCSDVersion);
  TWmiObject obj;
  obj.FClass = "Win32_OperatingSystem";
  obj.FKey = distro;
  obj.Set("BuildNumber", Text(std::to_string(ver.dwBuildNumber)));
  obj.Set("Caption", Text(distro.empty() ? "Linux" : distro));
  obj.Set("CodeSet", Text("1252"));
  obj.Set("CSDVersion", TVariant(TVarNull{}));
  obj.Set("CSName", Text(GetLocalHostName()));
  obj.Set("FreePhysicalMemory", Counter(mem["MemAvailable"] / 1024));
  obj.Set("FreeSpaceInPagingFiles", Counter(mem["SwapFree"] / 1024));
  obj.Set("FreeVirtualMemory", Counter((mem["MemAvailable"] + mem["SwapFree"]) / 1024));
  obj.Set("LastBootUpTime", Text(FormatCimDateTime(BootTime())));
  obj.Set("LocalDateTime", Text(FormatCimDateTime(static_cast<double>(std::time(nullptr)))));
  obj.Set("Manufacturer", Text(""));
  obj.Set("Name", Text(distro));
  obj.Set("NumberOfProcesses", Int(static_cast<int64_t>(ListPids().size())));
  obj.Set("OSArchitecture", Text(sizeof(void*) == 8 ? "64-bit" : "32-bit"));
  obj.Set("OSLanguage", Int(1033));
  obj.Set("SizeStoredInPagingFiles", Counter(mem["SwapTotal"] / 1024));
  obj.Set("TotalVirtualMemorySize", Counter((mem["MemTotal"] + mem["SwapTotal"]) / 1024));
  obj.Set("TotalVisibleMemorySize", Counter(mem["MemTotal"] / 1024));
  obj.Set("Version", Text(version));
  cls.FInstances.push_back(std::move(obj));
}

// Busy share of all processors since the previous call (since start-up on the first).
int64_t ProcessorLoad() {
  static std::mutex lock;
  static uint64_t lastBusy = 0, lastTotal = 0;
  std::istringstream in(ReadWholeFile("/proc/stat"));
  std::string cpu;
  in >> cpu;
  uint64_t v[8] = {};
  for (uint64_t& x : v) in >> x;
  uint64_t idle = v[3] + v[4];
  uint64_t total = 0;
  for (uint64_t x : v) total += x;
  uint64_t busy = total - idle;
  std::lock_guard guard(lock);
  uint64_t dBusy = busy - lastBusy, dTotal = total - lastTotal;
  if (total <= lastTotal || busy < lastBusy) dBusy = busy, dTotal = total;
  lastBusy = busy;
  lastTotal = total;
  if (dTotal == 0) return 0;
  return static_cast<int64_t>((dBusy * 100 + dTotal / 2) / dTotal);
}

void LoadProcessors(TWmiClass& cls) {
  std::istringstream in(ReadWholeFile("/proc/cpuinfo"));
  std::string line, model, vendor;
  std::map<std::string, int> logicalPerSocket;
  std::map<std::string, std::map<std::string, int>> coresPerSocket;
  std::string socket = "0", core;
  double mhz = 0;
  auto value = [](const std::string& l) { return TrimText(l.substr(l.find(':') + 1)); };
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) model = value(line);
    if (line.rfind("vendor_id", 0) == 0) vendor = value(line);
    if (line.rfind("cpu MHz", 0) == 0) mhz = std::strtod(value(line).c_str(), nullptr);
    if (line.rfind("physical id", 0) == 0) socket = value(line);
    if (line.rfind("core id", 0) == 0) core = value(line);
    if (line.rfind("processor", 0) == 0) logicalPerSocket[socket];
    if (line.empty()) {
      ++logicalPerSocket[socket];
      coresPerSocket[socket][core] = 1;
      socket = "0";
      core.clear();
    }
  }
  if (logicalPerSocket.empty()) logicalPerSocket["0"] = 1;
  int64_t load = ProcessorLoad();
  int index = 0;
  for (const auto& [id, logical] : logicalPerSocket) {
    TWmiObject obj;
    obj.FClass = "Win32_Processor";
    obj.FKey = "CPU" + std::to_string(index);
    obj.Set("AddressWidth", Int(sizeof(void*) * 8));
    obj.Set("Caption", Text(model));
    obj.Set("CurrentClockSpeed", Int(static_cast<int64_t>(mhz)));
    obj.Set("DeviceID", Text(obj.FKey));
    obj.Set("LoadPercentage", Int(load));
    obj.Set("Manufacturer", Text(vendor));
    obj.Set("MaxClockSpeed", Int(static_cast<int64_t>(mhz)));
    obj.Set("Name", Text(model));
    size_t cores = coresPerSocket[id].size();
    obj.Set("NumberOfCores", Int(static_cast<int64_t>(cores ? cores : 1)));
    obj.Set("NumberOfLogicalProcessors", Int(std::max(logical, 1)));
    cls.FInstances.push_back(std::move(obj));
    ++index;
  }
}

// Installed packages from dpkg's status file; the install date is the day dpkg last wrote the
// package's file list.
void LoadProducts(TWmiClass& cls) {
  std::istringstream in(ReadWholeFile("/var/lib/dpkg/status"));
  std::string line, package, status, version, arch, summary;
  auto flush = [&] {
    if (!package.empty() && status.find(" installed") != std::string::npos &&
        status.rfind("install ", 0) == 0) {
      std::string date;
      struct stat st {};
      std::string base = "/var/lib/dpkg/info/" + package;
      if (::stat((base + ".list").c_str(), &st) == 0 ||
          ::stat((base + ":" + arch + ".list").c_str(), &st) == 0) {
        time_t t = st.st_mtime;
        struct tm local {};
        localtime_r(&t, &local);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday);
        date = buf;
      }
      TWmiObject obj;
      obj.FClass = "Win32_Product";
      obj.FKey = package;
      obj.Set("Caption", Text(package));
      obj.Set("Description", Text(package));
      obj.Set("IdentifyingNumber", Text(package + ":" + arch));
      obj.Set("InstallDate", date.empty() ? TVariant(TVarNull{}) : Text(date));
      obj.Set("InstallState", Int(5));
      obj.Set("Name", Text(package));
      obj.Set("Summary", Text(summary));
      obj.Set("Vendor", Text(""));
      obj.Set("Version", Text(version));
      cls.FInstances.push_back(std::move(obj));
    }
    package.clear();
    status.clear();
    version.clear();
    arch.clear();
    summary.clear();
  };
  auto field = [&](const char* name, std::string& out) {
    size_t n = std::strlen(name);
    if (line.compare(0, n, name) == 0) out = TrimText(line.substr(n));
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    field("Package:", package);
    field("Status:", status);
    field("Version:", version);
    field("Architecture:", arch);
    field("Description:", summary);
  }
  flush();
}

void LoadSystemCounters(TWmiClass& cls) {
  double up = 0;
  std::istringstream(ReadWholeFile("/proc/uptime")) >> up;
  TWmiObject obj;
  obj.FClass = "Win32_PerfFormattedData_PerfOS_System";
  obj.Set("Processes", Int(static_cast<int64_t>(ListPids().size())));
  obj.Set("SystemUpTime", Counter(static_cast<uint64_t>(up)));
  cls.FInstances.push_back(std::move(obj));
}

// Win32_Service: the services of the service layer.
void LoadServices(TWmiClass& cls) {
  static const char* const kStates[] = {"Unknown",       "Stopped",          "Start Pending",
                                        "Stop Pending",  "Running",          "Continue Pending",
                                        "Pause Pending", "Paused"};
  std::unique_ptr<platform::TServiceManager> manager;
  std::vector<platform::TServiceInfo> services;
  if (platform::OpenServiceManager("", manager) != platform::kSvcOk ||
      manager->Enumerate(services) != platform::kSvcOk) {
    return;
  }
  for (const platform::TServiceInfo& s : services) {
    TWmiObject obj;
    obj.FClass = "Win32_Service";
    obj.FKey = s.FName;
    obj.Set("DisplayName", Text(s.FDisplayName));
    obj.Set("Name", Text(s.FName));
    obj.Set("ProcessId", Int(s.FStatus.FProcessId));
    obj.Set("ServiceType", Text("Own Process"));
    obj.Set("StartMode", Text(s.FAutoStart ? "Auto" : "Manual"));
    obj.Set("State", Text(kStates[s.FStatus.FState < 8 ? s.FStatus.FState : 0]));
    cls.FInstances.push_back(std::move(obj));
  }
}

// --- root\wmi: the storage driver's failure-prediction classes ---

// One line in the failure log at the first refusal of a run, naming what the agent needs: a
// right given to it takes effect only when it is started again. An agent that holds
// CAP_SYS_RAWIO was refused the disk node itself: the line does not ask for the capability then.
void NoteSmartRefusal(const platform::TAtaSmartDisk& disk) {
  if (!platform::FirstAtaSmartRefusal()) return;
  const auto line = [&](const std::string& rawio) {
    return "Reading S.M.A.R.T. data was refused (" + disk.FDevice + ": " +
           GetSysErrorTextA(static_cast<uint32_t>(disk.FError)) +
           "), so \"TEST-SMART\" and \"getsysinfo2\" answer \"Access denied\". Give the agent read "
           "access to the disk nodes (root, or the group disk; it runs as user id " +
           std::to_string(::geteuid()) + ")" + rawio +
           ", then start it again; in a container, the container's device rules can refuse the "
           "disks even to root";
  };
  if (platform::HoldsCapability("cap_sys_rawio")) {
    WriteAgentLog("SMART", line(""), 5);
  } else {
    WriteCapabilityLine("SMART", "cap_sys_rawio",
                        [&](const std::string& advice) { return line(" and " + advice); });
  }
}

// The disks that answered the S.M.A.R.T. commands, in the order of their names, and those that
// answered since the agent started and no longer do: these keep their places, listed without
// blocks (so that the engines pass over them and number the others as before). A disk whose
// node or command was refused makes the whole class "Access denied", so that missing rights
// show instead of a shorter list; no disk at all answers "Not supported", as the storage
// driver of a machine without S.M.A.R.T. disks does.
std::vector<platform::TAtaSmartDisk> SmartDisks() {
  std::vector<platform::TAtaSmartDisk> disks = platform::LocalAtaSmartDisks();
  for (const platform::TAtaSmartDisk& d : disks) {
    if (d.FState == platform::TAtaSmartState::AccessDenied) {
      NoteSmartRefusal(d);
      throw EWmiError("Access denied");
    }
  }
  std::erase_if(disks, [](const platform::TAtaSmartDisk& d) {
    return d.FState != platform::TAtaSmartState::Ok && !d.FAnsweredSinceStart;
  });
  if (disks.empty()) throw EWmiError("Not supported");
  return disks;
}

TVariant ByteArray(const std::vector<uint8_t>& bytes) {
  std::vector<TVariant> elements;
  elements.reserve(bytes.size());
  for (uint8_t b : bytes) elements.emplace_back(Int(b));
  return TVariant::Array1D(std::move(elements));
}

TWmiObject SmartObject(const char* className, const platform::TAtaSmartDisk& disk) {
  TWmiObject obj;
  obj.FClass = className;
  obj.FKey = disk.FName;
  obj.Set("Active", TVariant(disk.FState == platform::TAtaSmartState::Ok));
  obj.Set("InstanceName", Text(disk.FName));
  return obj;
}

void LoadSmartStatus(TWmiClass& cls) {
  for (const platform::TAtaSmartDisk& disk : SmartDisks()) {
    TWmiObject obj = SmartObject("MSStorageDriver_FailurePredictStatus", disk);
    obj.Set("PredictFailure", TVariant(disk.FPredictFailure));
    cls.FInstances.push_back(std::move(obj));
  }
}

// A class whose VendorSpecific is one of the disks' 512-byte blocks, null for a disk that no
// longer answers.
void LoadSmartBlocks(TWmiClass& cls, const char* className,
                     std::vector<uint8_t> platform::TAtaSmartDisk::*block) {
  for (const platform::TAtaSmartDisk& disk : SmartDisks()) {
    TWmiObject obj = SmartObject(className, disk);
    obj.Set("VendorSpecific", disk.FState == platform::TAtaSmartState::Ok
                                  ? ByteArray(disk.*block)
                                  : TVariant(TVarNull{}));
    cls.FInstances.push_back(std::move(obj));
  }
}

void LoadSmartThresholds(TWmiClass& cls) {
  LoadSmartBlocks(cls, "MSStorageDriver_FailurePredictThresholds",
                  &platform::TAtaSmartDisk::FThresholds);
}

void LoadSmartData(TWmiClass& cls) {
  LoadSmartBlocks(cls, "MSStorageDriver_FailurePredictData", &platform::TAtaSmartDisk::FData);
}

struct TLocalClass {
  const char* FName;
  void (*FLoad)(TWmiClass&);
  std::vector<std::string> FProps;
  std::vector<std::string> FKeys;
};

const std::vector<TLocalClass>& LocalClasses() {
  static const std::vector<TLocalClass> classes = {
      {"Win32_Process", LoadProcesses,
       {"Caption", "CommandLine", "CreationDate", "CSName", "Description", "ExecutablePath",
        "Handle", "HandleCount", "KernelModeTime", "Name", "PageFaults", "ParentProcessId",
        "Priority", "PrivatePageCount", "ProcessId", "SessionId", "ThreadCount", "UserModeTime",
        "VirtualSize", "WorkingSetSize"}, {"Handle"}},
      {"Win32_LogicalDisk", LoadLogicalDisks,
       {"Caption", "Description", "DeviceID", "DriveType", "FileSystem", "FreeSpace", "Name",
        "Size", "VolumeName"}, {"DeviceID"}},
      {"Win32_PerfRawData_PerfOS_Memory", LoadMemoryCounters,
       {"AvailableBytes", "CacheBytes", "CommitLimit", "CommittedBytes"}, {}},
      {"Win32_PhysicalMemory", LoadPhysicalMemory,
       {"BankLabel", "Capacity", "DeviceLocator", "Tag"}, {"Tag"}},
      {"Win32_PageFileUsage", LoadPagefiles,
       {"AllocatedBaseSize", "Caption", "CurrentUsage", "Name", "PeakUsage"}, {"Name"}},
      {"Win32_OperatingSystem", LoadOperatingSystem,
       {"BuildNumber", "Caption", "CodeSet", "CSDVersion", "CSName", "FreePhysicalMemory",
        "FreeSpaceInPagingFiles", "FreeVirtualMemory", "LastBootUpTime", "LocalDateTime",
        "Manufacturer", "Name", "NumberOfProcesses", "OSArchitecture", "OSLanguage",
        "SizeStoredInPagingFiles", "TotalVirtualMemorySize", "TotalVisibleMemorySize",
        "Version"}, {"Name"}},
      {"Win32_Product", LoadProducts,
       {"Caption", "Description", "IdentifyingNumber", "InstallDate", "InstallState", "Name",
        "Summary", "Vendor", "Version"}, {"IdentifyingNumber", "Name", "Version"}},
      {"Win32_PerfFormattedData_PerfOS_System", LoadSystemCounters, {"Processes", "SystemUpTime"}, {}},
      {"Win32_Service", LoadServices,
       {"DisplayName", "Name", "ProcessId", "ServiceType", "StartMode", "State"}, {"Name"}},
      {"Win32_Processor", LoadProcessors,
       {"AddressWidth", "Caption", "CurrentClockSpeed", "DeviceID", "LoadPercentage",
        "Manufacturer", "MaxClockSpeed", "Name", "NumberOfCores", "NumberOfLogicalProcessors"}, {"DeviceID"}},
  };
  return classes;
}

const std::vector<TLocalClass>& LocalWmiClasses() {
  static const std::vector<TLocalClass> classes = {
      {"MSStorageDriver_FailurePredictStatus", LoadSmartStatus,
       {"Active", "InstanceName", "PredictFailure"}, {"InstanceName"}},
      {"MSStorageDriver_FailurePredictThresholds", LoadSmartThresholds,
       {"Active", "InstanceName", "VendorSpecific"}, {"InstanceName"}},
      {"MSStorageDriver_FailurePredictData", LoadSmartData,
       {"Active", "InstanceName", "VendorSpecific"}, {"InstanceName"}},
  };
  return classes;
}

TWmiObject MethodResult(int64_t code) {
  TWmiObject out;
  out.Set("ReturnValue", Int(code));
  return out;
}

// Win32_Process.Create: the command line split into arguments (never run by a shell).
TWmiObject CreateProcess(const TWmiObject& in) {
  const TVariant* cmd = in.Find("CommandLine");
  const TVariant* dir = in.Find("CurrentDirectory");
  std::string commandLine = cmd ? WideToUtf8(VariantToText(*cmd, 0)) : "";
  std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
  if (argv.empty()) return MethodResult(21);
  platform::TSpawnOptions options;
  if (dir) options.FFolder = WideToUtf8(VariantToText(*dir, 0));
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  options.FStdIn = options.FStdOut = options.FStdErr = devNull;
  pid_t pid = 0;
  int rc = platform::SpawnProcess(argv, options, pid);
  if (devNull >= 0) ::close(devNull);
  if (rc == ENOENT || rc == ENOTDIR) return MethodResult(9);
  if (rc == EACCES || rc == EPERM) return MethodResult(2);
  if (rc != 0) return MethodResult(8);
  platform::ReapInBackground(pid);
  TWmiObject out = MethodResult(0);
  out.Set("ProcessId", Int(pid));
  return out;
}

// Win32_Process.Terminate: ends the process at once. The init process and the agent itself
// are never ended.
TWmiObject TerminateProcess(const TWmiObject& target) {
  char* end = nullptr;
  long pid = std::strtol(target.FKey.c_str(), &end, 10);
  if (end == target.FKey.c_str() || *end != '\0' || pid <= 0) return MethodResult(9);
  if (pid == 1 || pid == getpid()) return MethodResult(2);
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) return MethodResult(0);
  return MethodResult(errno == ESRCH ? 9 : errno == EPERM ? 2 : 8);
}

class TLocalConnection final : public TWmiRepositoryConnection {
 public:
  explicit TLocalConnection(const std::vector<TLocalClass>& classes) : FClasses(classes) {}

  TWmiObject ExecMethod(const TWmiObject& target, const std::string& method,
                        const TWmiObject& inParams) override {
    (void)inParams;
    const bool known = std::any_of(FClasses.begin(), FClasses.end(), [&](const TLocalClass& c) {
      return SameTextAscii(c.FName, target.FClass);
    });
    if (!known) throw EWmiError("Invalid class");
    if (SameTextAscii(target.FClass, "Win32_Process") && SameTextAscii(method, "GetOwner")) {
      char* end = nullptr;
      long pid = std::strtol(target.FKey.c_str(), &end, 10);
      TWmiObject process;
      uid_t uid = 0;
      if (end == target.FKey.c_str() || *end != '\0' ||
          !ReadProcess(static_cast<pid_t>(pid), process, &uid)) {
        throw EWmiError("Not found");
      }
      TWmiObject out;
      out.Set("Domain", Text(GetLocalHostName()));
      out.Set("ReturnValue", Int(0));
      out.Set("User", Text(UserName(uid)));
      return out;
    }
    if (SameTextAscii(target.FClass, "Win32_Process") && SameTextAscii(method, "Create")) {
      return CreateProcess(inParams);
    }
    if (SameTextAscii(target.FClass, "Win32_Process") && SameTextAscii(method, "Terminate")) {
      return TerminateProcess(target);
    }
    throw EWmiError("Invalid method");
  }

 protected:
  bool LoadClass(const std::string& className, TWmiClass& cls) override {
    for (const TLocalClass& c : FClasses) {
      if (!SameTextAscii(c.FName, className)) continue;
      cls.FPropNames = c.FProps;
      cls.FKeyProps = c.FKeys;
      c.FLoad(cls);
      for (TWmiObject& obj : cls.FInstances) SortWmiProperties(obj);
      return true;
    }
    return false;
  }

 private:
  const std::vector<TLocalClass>& FClasses;
};

class TLocalBackend final : public TWmiBackend {
 public:
  std::unique_ptr<TWmiConnection> Connect(const TWmiConnectParams& params) override {
    if (SameTextAscii(params.FNameSpace, "root\\cimv2")) {
      return std::make_unique<TLocalConnection>(LocalClasses());
    }
    if (SameTextAscii(params.FNameSpace, "root\\wmi")) {
      return std::make_unique<TLocalConnection>(LocalWmiClasses());
    }
    throw EWmiError("Invalid namespace");
  }
};

}  // namespace

std::string FormatCimDateTime(double unixTime) {
  time_t t = static_cast<time_t>(unixTime);
  struct tm local {};
  localtime_r(&t, &local);
  long offset = local.tm_gmtoff / 60;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%06d%c%03ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>((unixTime - static_cast<double>(t)) * 1e6),
                offset < 0 ? '-' : '+', offset < 0 ? -offset : offset);
  return buf;
}

std::vector<TLocalDrive> LocalDriveMap() {
  std::vector<TLocalDrive> drives;
  const uint32_t present = platform::LogicalDrives();
  const auto config = platform::HostPathConfig();
  for (const auto& [letter, folder] : config->FDrives) {
    if (letter < 'A' || letter > 'Z' || (present & (1u << (letter - 'A'))) == 0) continue;
    TLocalDrive drive;
    drive.FLetter = std::string(1, letter) + ":";
    drive.FFolder = folder;
    drive.FType = platform::DriveTypeOf(folder);
    platform::VolumeInformation(folder, drive.FLabel, drive.FFileSystem);
    drives.push_back(std::move(drive));
  }
  return drives;
}

std::shared_ptr<TWmiBackend> CreateLocalWmiBackend() { return std::make_shared<TLocalBackend>(); }

}  // namespace orvik
