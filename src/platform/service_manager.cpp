#include "platform/service_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/os_process.h"

namespace orvik::platform {

namespace {

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Trimmed(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Creates a folder and the missing ones above it.
void MakeFolders(const std::string& folder) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') {
      ::mkdir(folder.substr(0, at).c_str(), 0755);
    }
  }
}

// The state letter and start time of /proc/<pid>/stat; false when there is no such process.
bool ReadProcStat(pid_t pid, char& state, uint64_t& startTime) {
  std::string text;
  if (pid <= 0 || !ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  // After the name: state (field 3), then fields 4 to 21, then the start time (field 22).
  if (!(fields >> field) || field.empty()) return false;
  state = field[0];
  for (int i = 4; i <= 21; ++i) {
    if (!(fields >> field)) return false;
  }
  return static_cast<bool>(fields >> startTime);
}

// ---------------------------------------------------------------------------------------------
// Service files

struct TServiceFile {
  std::string Name;  // the file's own name without ".service"
  std::string DisplayName;
  std::vector<std::string> Argv;
  int StopSignal = SIGTERM;
  int64_t GraceMs = 10000;
  bool AutoStart = false;
};

constexpr const char* kSuffix = ".service";

int SignalByName(std::string text) {
  static const std::pair<const char*, int> kNames[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"CONT", SIGCONT},
      {"STOP", SIGSTOP}, {"PWR", SIGPWR},   {"WINCH", SIGWINCH}};
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.rfind("SIG", 0) == 0) upper.erase(0, 3);
  for (const auto& [name, number] : kNames) {
    if (upper == name) return number;
  }
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0' && n >= 1 && n < NSIG) return static_cast<int>(n);
  return 0;
}

bool ParseServiceFile(const std::string& text, TServiceFile& file, std::string& why) {
  std::istringstream lines(text);
  std::string line;
  bool haveCommand = false;
  while (std::getline(lines, line)) {
    line = Trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      why = "a line without \"=\"";
      return false;
    }
    std::string key = LowerAscii(Trimmed(line.substr(0, eq)));
    std::string value = Trimmed(line.substr(eq + 1));
    if (key == "displayname") {
      file.DisplayName = value;
    } else if (key == "command") {
      file.Argv = SplitCommandLine(value);
      if (file.Argv.empty() || file.Argv[0].empty()) {
        why = "an empty Command";
        return false;
      }
      haveCommand = true;
    } else if (key == "stopsignal") {
      file.StopSignal = SignalByName(value);
      if (file.StopSignal == 0) {
        why = "an unknown StopSignal \"" + value + "\"";
        return false;
      }
    } else if (key == "stopgrace") {
      char* end = nullptr;
      double seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400.0 * 365) {
        why = "a StopGrace that is not a number of seconds";
        return false;
      }
      file.GraceMs = static_cast<int64_t>(seconds * 1000);
    } else if (key == "autostart") {
      std::string v = LowerAscii(value);
      if (v == "1" || v == "yes" || v == "true") {
        file.AutoStart = true;
      } else if (v == "0" || v == "no" || v == "false") {
        file.AutoStart = false;
      } else {
        why = "an AutoStart that is not 0 or 1";
        return false;
      }
    } else {
      why = "an unknown key \"" + key + "\"";
      return false;
    }
  }
  if (!haveCommand) {
    why = "no Command";
    return false;
  }
  return true;
}

// Files already reported, by path and identity, so that each bad file is logged once.
std::mutex gReportedLock;
std::set<std::string>& Reported() {
  static auto* reported = new std::set<std::string>();
  return *reported;
}

// ---------------------------------------------------------------------------------------------
// The supervisor

// The pid file: "<pid> <start time> <stop requested at, ms since 1970, 0: none>".
struct TPidRecord {
  pid_t Pid = 0;
  uint64_t StartTime = 0;
  int64_t StopAtMs = 0;
};

class TSupervisedService final : public TServiceHandle {
 public:
  TSupervisedService(TServiceFile file, std::string runFolder)
      : FFile(std::move(file)), FRun(std::move(runFolder)) {}

  uint32_t QueryStatus(TServiceStatus& status) override {
    TLock lock(*this);
    Observe(status);
    return kSvcOk;
  }

  uint32_t Control(uint32_t control, TServiceStatus& status) override {
    TLock lock(*this);
    TPidRecord rec;
    bool alive = Observe(status, &rec);
    if (control == SERVICE_CONTROL_INTERROGATE) return alive ? kSvcOk : kSvcNotActive;
    if (control != SERVICE_CONTROL_STOP) return 87;  // the parameter is incorrect
    if (!alive) return kSvcNotActive;
    if (rec.StopAtMs == 0) {
      rec.StopAtMs = NowMs();
      if (!WritePid(rec)) return static_cast<uint32_t>(errno);
    }
    Signal(rec.Pid, FFile.StopSignal);
    Observe(status);
    return kSvcOk;
  }

  uint32_t Start() override {
    TLock lock(*this);
    TServiceStatus status;
    if (Observe(status)) return kSvcAlreadyRunning;
    MakeFolders(FRun);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open((FRun + FFile.Name + ".log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    TSpawnOptions options;
    options.FFolder = "/";
    options.FNewSession = true;
    options.FStdIn = in;
    options.FStdOut = options.FStdErr = out;
    pid_t pid = 0;
    int rc = SpawnProcess(FFile.Argv, options, pid);
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (rc != 0) return static_cast<uint32_t>(rc);
    TPidRecord rec;
    rec.Pid = pid;
    char state = 0;
    ReadProcStat(pid, state, rec.StartTime);
    bool written = WritePid(rec);
    int err = errno;
    // The service is our child until we end; collect its end so it leaves no zombie.
    ReapInBackground(pid);
    if (!written) {
      Signal(pid, SIGKILL);
      return static_cast<uint32_t>(err);
    }
    return kSvcOk;
  }

 private:
  // An exclusive lock on the service's lock file for one call, so that starts and stops of
  // several threads or agents do not cross.
  class TLock {
   public:
    explicit TLock(TSupervisedService& s) {
      MakeFolders(s.FRun);
      FFd = ::open((s.FRun + s.FFile.Name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (FFd >= 0) {
        while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
        }
      }
    }
    ~TLock() {
      if (FFd >= 0) ::close(FFd);
    }
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

   private:
    int FFd = -1;
  };

  std::string PidPath() const { return FRun + FFile.Name + ".pid"; }

  bool ReadPid(TPidRecord& rec) const {
    std::string text;
    if (!ReadWholeFile(PidPath(), text)) return false;
    std::istringstream in(text);
    long long pid = 0;
    unsigned long long start = 0;
    long long stopAt = 0;
    if (!(in >> pid >> start >> stopAt) || pid <= 0 || pid > 0x7FFFFFFF) return false;
    rec.Pid = static_cast<pid_t>(pid);
    rec.StartTime = start;
    rec.StopAtMs = stopAt;
    return true;
  }

  bool WritePid(const TPidRecord& rec) const {
    const std::string tmp = PidPath() + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string text = std::to_string(rec.Pid) + " " + std::to_string(rec.StartTime) + " " +
                       std::to_string(rec.StopAtMs) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), PidPath().c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      errno = err;
      return false;
    }
    return true;
  }

  // The signal goes to the service's process group (it leads one), else to the process.
  static void Signal(pid_t pid, int sig) {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
  }

  // The service's state from its pid file and the process table. A pid file whose process is
  // gone, or whose pid now belongs to another process, is removed. A stop whose grace time has
  // run out is finished with SIGKILL. True while the service's process runs.
  bool Observe(TServiceStatus& status, TPidRecord* out = nullptr) {
    status = TServiceStatus();
    status.FState = SERVICE_STOPPED;
    TPidRecord rec;
    if (!ReadPid(rec)) {
      ::unlink(PidPath().c_str());
      return false;
    }
    char state = 0;
    uint64_t start = 0;
    if (!ReadProcStat(rec.Pid, state, start) || start != rec.StartTime || state == 'Z' ||
        state == 'X') {
      ::unlink(PidPath().c_str());
      return false;
    }
    if (out != nullptr) *out = rec;
    status.FProcessId = static_cast<uint32_t>(rec.Pid);
    if (rec.StopAtMs == 0) {
      status.FState = SERVICE_RUNNING;
      status.FControlsAccepted = 1;  // stop
      return true;
    }
    if (NowMs() - rec.StopAtMs >= FFile.GraceMs) Signal(rec.Pid, SIGKILL);
    status.FState = SERVICE_STOP_PENDING;
    return true;
  }

  TServiceFile FFile;
  std::string FRun;
};

class TSupervisorManager final : public TServiceManager {
 public:
  TSupervisorManager(std::string folder, std::string runFolder,
                     std::function<void(const std::string&)> report)
      : FFolder(WithSlash(std::move(folder))),
        FRun(WithSlash(std::move(runFolder))),
        FReport(std::move(report)) {
    if (FRun.empty() && !FFolder.empty()) FRun = FFolder + "run/";
  }

  uint32_t OpenService(const std::string& name,
                       std::unique_ptr<TServiceHandle>& service) override {
    service.reset();
    // A name is only ever compared with the files' names; one that could be a path is none.
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos || name.find('\0') != std::string::npos) {
      return kSvcDoesNotExist;
    }
    const std::string wanted = LowerAscii(name);
    for (TServiceFile& file : Files()) {
      if (LowerAscii(file.Name) != wanted) continue;
      service = std::make_unique<TSupervisedService>(std::move(file), FRun);
      return kSvcOk;
    }
    return kSvcDoesNotExist;
  }

  uint32_t Enumerate(std::vector<TServiceInfo>& services) override {
    services.clear();
    for (TServiceFile& file : Files()) {
      TServiceInfo info;
      info.FName = file.Name;
      info.FDisplayName = file.DisplayName;
      info.FAutoStart = file.AutoStart;
      TSupervisedService(std::move(file), FRun).QueryStatus(info.FStatus);
      services.push_back(std::move(info));
    }
    return kSvcOk;
  }

 private:
  // The well-formed service files of the folder, in name order.
  std::vector<TServiceFile> Files() {
    std::vector<TServiceFile> files;
    if (FFolder.empty()) return files;
    DIR* dir = ::opendir(FFolder.c_str());
    if (dir == nullptr) return files;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string n = entry->d_name;
      if (n.size() > std::strlen(kSuffix) && n[0] != '.' &&
          n.compare(n.size() - std::strlen(kSuffix), std::string::npos, kSuffix) == 0) {
        names.push_back(n);
      }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string path = FFolder + n;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      TServiceFile file;
      file.Name = n.substr(0, n.size() - std::strlen(kSuffix));
      std::string text, why;
      if (!ReadWholeFile(path, text)) {
        why = std::strerror(errno);
      } else if (ParseServiceFile(text, file, why)) {
        if (file.DisplayName.empty()) file.DisplayName = file.Name;
        files.push_back(std::move(file));
        continue;
      }
      const std::string identity = path + ":" + std::to_string(st.st_ino) + ":" +
                                   std::to_string(st.st_size) + ":" +
                                   std::to_string(st.st_mtim.tv_sec) + "." +
                                   std::to_string(st.st_mtim.tv_nsec);
      bool first = false;
      {
        std::lock_guard<std::mutex> g(gReportedLock);
        first = Reported().insert(identity).second;
      }
      if (first && FReport) FReport("Skipped service file " + path + ": " + why);
    }
    return files;
  }

  std::string FFolder;
  std::string FRun;
  std::function<void(const std::string&)> FReport;
};

// ---------------------------------------------------------------------------------------------
// Drivers: the loaded kernel modules

// Calls `each` with the name and the state (the fifth field) of every line of a modules file,
// "<name> <size> <uses> <users> <state> <address>", until it returns false. False when the file
// cannot be read.
bool ForEachModule(const std::string& modulesFile,
                   const std::function<bool(const std::string&, const std::string&)>& each) {
  std::string text;
  if (modulesFile.empty() || !ReadWholeFile(modulesFile, text)) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field[5];
    for (std::string& f : field) fields >> f;
    if (!field[0].empty() && !each(field[0], field[4])) break;
  }
  return true;
}

// The state of one module; false when the module is not in the file.
bool FindModule(const std::string& modulesFile, const std::string& name, std::string& state) {
  bool found = false;
  ForEachModule(modulesFile, [&](const std::string& module, const std::string& moduleState) {
    if (module != name) return true;
    state = moduleState;
    found = true;
    return false;
  });
  return found;
}

uint32_t StateOfModule(const std::string& state) {
  if (state == "Loading") return SERVICE_START_PENDING;
  if (state == "Unloading") return SERVICE_STOP_PENDING;
  return SERVICE_RUNNING;  // Live
}

std::set<std::string> FileSystemTypes(const std::string& fileSystemsFile) {
  std::set<std::string> types;
  std::string text;
  if (fileSystemsFile.empty() || !ReadWholeFile(fileSystemsFile, text)) return types;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "nodev<TAB>type" or "<TAB>type": the type is the last field.
    std::istringstream fields(line);
    std::string field, last;
    while (fields >> field) last = field;
    if (!last.empty()) types.insert(last);
  }
  return types;
}

// A loaded module opened as a service. It is queried from the modules file on every call, so
// that a module unloaded since reads as stopped.
class TKernelDriver final : public TServiceHandle {
 public:
  TKernelDriver(std::string name, uint32_t type, std::string modulesFile)
      : FName(std::move(name)), FType(type), FModules(std::move(modulesFile)) {}

  uint32_t QueryStatus(TServiceStatus& status) override {
    status = TServiceStatus();
    status.FType = FType;
    std::string state;
    status.FState = FindModule(FModules, FName, state) ? StateOfModule(state) : SERVICE_STOPPED;
    return kSvcOk;
  }

  uint32_t Control(uint32_t control, TServiceStatus& status) override {
    QueryStatus(status);
    if (control == SERVICE_CONTROL_INTERROGATE) {
      return status.FState == SERVICE_STOPPED ? kSvcNotActive : kSvcOk;
    }
    if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_PARAMETER;
    return status.FState == SERVICE_STOPPED ? kSvcNotActive : kSvcInvalidControl;
  }

  uint32_t Start() override {
    TServiceStatus status;
    QueryStatus(status);
    return status.FState == SERVICE_STOPPED ? ERROR_NOT_SUPPORTED : kSvcAlreadyRunning;
  }

 private:
  std::string FName;
  uint32_t FType;
  std::string FModules;
};

// This machine's manager: the services of the back end, then the loaded modules.
class TWithDrivers final : public TServiceManager {
 public:
  TWithDrivers(std::unique_ptr<TServiceManager> services, std::string modulesFile,
               std::string fileSystemsFile)
      : FServices(std::move(services)),
        FModules(std::move(modulesFile)),
        FFileSystems(std::move(fileSystemsFile)) {}

  uint32_t OpenService(const std::string& name, std::unique_ptr<TServiceHandle>& service) override {
    uint32_t rc = FServices->OpenService(name, service);
    if (rc != kSvcDoesNotExist) return rc;
    for (TServiceInfo& driver : ReadKernelDrivers(FModules, FFileSystems)) {
      if (LowerAscii(driver.FName) != LowerAscii(name)) continue;
      service = std::make_unique<TKernelDriver>(driver.FName, driver.FStatus.FType, FModules);
      return kSvcOk;
    }
    return rc;
  }

  uint32_t Enumerate(std::vector<TServiceInfo>& services) override {
    return FServices->Enumerate(services);
  }

  uint32_t EnumerateDrivers(std::vector<TServiceInfo>& drivers) override {
    drivers = ReadKernelDrivers(FModules, FFileSystems);
    return kSvcOk;
  }

 private:
  std::unique_ptr<TServiceManager> FServices;
  std::string FModules;
  std::string FFileSystems;
};

std::mutex gConfigLock;
TServiceConfig& Config() {
  static auto* config = new TServiceConfig();  // never freed: workers may outlive main()
  return *config;
}

}  // namespace

bool ProcessStartTime(pid_t pid, uint64_t& startTime) {
  char state = 0;
  return ReadProcStat(pid, state, startTime) && state != 'Z' && state != 'X';
}

void SetServiceConfig(TServiceConfig config) {
  std::lock_guard<std::mutex> g(gConfigLock);
  Config() = std::move(config);
}

bool SystemdRunning() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<TServiceInfo> ReadKernelDrivers(const std::string& modulesFile,
                                            const std::string& fileSystemsFile) {
  std::vector<TServiceInfo> drivers;
  const std::set<std::string> fileSystems = FileSystemTypes(fileSystemsFile);
  ForEachModule(modulesFile, [&](const std::string& name, const std::string& state) {
    TServiceInfo driver;
    driver.FName = name;
    driver.FDisplayName = name;
    driver.FStatus.FType =
        fileSystems.count(name) ? SERVICE_FILE_SYSTEM_DRIVER : SERVICE_KERNEL_DRIVER;
    driver.FStatus.FState = StateOfModule(state);
    drivers.push_back(std::move(driver));
    return true;
  });
  std::sort(drivers.begin(), drivers.end(),
            [](const TServiceInfo& a, const TServiceInfo& b) { return a.FName < b.FName; });
  return drivers;
}

std::unique_ptr<TServiceManager> WithKernelDrivers(std::unique_ptr<TServiceManager> services,
                                                   const std::string& modulesFile,
                                                   const std::string& fileSystemsFile) {
  return std::make_unique<TWithDrivers>(std::move(services), modulesFile, fileSystemsFile);
}

std::unique_ptr<TServiceManager> CreateSupervisorManager(
    const std::string& folder, const std::string& runFolder,
    std::function<void(const std::string&)> report) {
  return std::make_unique<TSupervisorManager>(folder, runFolder, std::move(report));
}

uint32_t OpenServiceManager(const std::string& machine, std::unique_ptr<TServiceManager>& manager) {
  manager.reset();
  TServiceConfig config;
  {
    std::lock_guard<std::mutex> g(gConfigLock);
    config = Config();
  }
  std::string name = Trimmed(machine);
  while (!name.empty() && name[0] == '\\') name.erase(0, 1);
  const bool local = config.FIsLocalName ? config.FIsLocalName(name)
                                         : (name.empty() || LowerAscii(name) == "localhost");
  if (local) {
    std::unique_ptr<TServiceManager> services;
    if (config.FUseSystemd) {
      uint32_t error = kSvcOk;
      services = CreateSystemdManager(error);
      if (!services) return error;
    } else {
      services = CreateSupervisorManager(config.FFolder, config.FRunFolder, config.FReport);
    }
    manager = WithKernelDrivers(std::move(services), config.FModulesFile, config.FFileSystemsFile);
    return kSvcOk;
  }
  auto it = config.FMachines.find(LowerAscii(name));
  if (it == config.FMachines.end()) return kSvcRpcUnavailable;
  manager = CreateSupervisorManager(it->second, WithSlash(it->second) + "run/", config.FReport);
  return kSvcOk;
}

}  // namespace orvik::platform
