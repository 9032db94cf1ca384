#include "core/service_mode.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/server_vocabulary.h"
#include "common/system_helpers.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/config_channel.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "core/upgrade.h"
#include "platform/codepage.h"
#include "platform/ini_file.h"
#include "platform/main_loop.h"
#include "platform/os_privileges.h"
#include "platform/os_process.h"

namespace orvik {

namespace {

TOrvikService* gCurrentService = nullptr;

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The program path of ExecStart without quotes, escaped as systemd reads it: a blank and every
// other character below 0x21 as "\xNN" (the form systemd-escape uses), "%" specifiers doubled.
// systemd expands no "$" variables in the program path. Only for paths that ExecProgramTaken
// admits.
std::string ExecProgram(const std::string& arg) {
  std::string out;
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == ';') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// One argument of a command line in double quotes, as systemd reads it back: backslash and
// quote escaped, "%" specifiers and "$" variables doubled, the apostrophe and the characters
// below 0x20 as "\xNN".
std::string ExecQuoted(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\'') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%' || c == '$') {
      out += c;
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Whether systemd runs the program of ExecStart from this path: it refuses one that holds a
// quote, an apostrophe or a backslash, escaped or not.
bool ExecProgramTaken(const std::string& path) {
  return path.find_first_of("\"'\\") == std::string::npos;
}

// The command line of ExecStart. A program path that systemd would refuse is run through the
// shell, which gets it as its $0 and never reads it as shell text.
std::string ExecStartLine(const std::string& program) {
  if (ExecProgramTaken(program)) return ExecProgram(program) + " /service";
  return "/bin/sh -c " + ExecQuoted("exec \"$0\" /service") + " " + ExecQuoted(program);
}

// Whether a text is UTF-8: systemd ignores a setting whose line is not.
bool IsUtf8(const std::string& text) {
  return platform::Utf8Encode(platform::Utf8Decode(text)) == text;
}

// A path setting such as WorkingDirectory: systemd takes the rest of the line as it stands, with
// "%" specifiers only (quotes would become part of the path), so blanks stay as they are.
std::string UnitPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Whether systemd can read the path back from a path setting: absolute, UTF-8, with no control
// character and no blank at the end (systemd strips it).
bool UnitPathWritable(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.back() == ' ' || !IsUtf8(path)) return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A value of a unit setting on one line: line breaks escaped, and "%" (which starts a specifier
// in a unit file) doubled, the escapes' own "%" included, so that systemd reads the text back.
std::string UnitValue(const std::string& text) { return UnitPath(EscapeCRLF(text)); }

std::mutex& RegistrationsLock() {
  static auto* m = new std::mutex();
  return *m;
}

std::vector<std::function<void()>>& Registrations() {
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}

std::vector<std::string> RestartArgv(const std::vector<std::string>& args,
                                     const TAgentAppOptions& options) {
  std::string program = ProgramPath();
  std::vector<std::string> argv{program.empty() ? std::string("/proc/self/exe") : program};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!options.ProgramFolder.empty()) {
    argv.push_back("--program-folder");
    argv.push_back(options.ProgramFolder);
  }
  return argv;
}

// A settings file that is not there is named first: every setting then has its default.
void ReportMissingSettingsFile() {
  if (SettingsFileError() == ENOENT) {
    ReportStartProblem("Cannot read settings file " + SettingsFileName() + ": " +
                       std::strerror(ENOENT));
  }
}

// A path as one shell word: as it stands when a shell reads none of its characters in a special
// way, single-quoted otherwise.
std::string ShellWord(const std::string& path) {
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  return plain ? path : ShellQuote(path);
}

}  // namespace

TOrvikService::TOrvikService(std::string name, std::string displayName)
    : FName(std::move(name)), FDisplayName(std::move(displayName)) {}

void TOrvikService::ServiceStart() {
  if (Broadcast) Broadcast(272);
}

void TOrvikService::ServiceStop() {
  if (Broadcast) Broadcast(273);
  if (ServiceStopProc) ServiceStopProc(*this);
}

void TOrvikService::ServiceShutdown() {
  if (ServiceStopProc) ServiceStopProc(*this);
}

void TOrvikService::Run(platform::TMainLoop& loop) {
  FLoop = &loop;
  FStopped = false;
  gCurrentService = this;
  // Signal handlers stay registered with the loop: they reach the service that runs now.
  auto stop = [](int) {
    if (TOrvikService* current = CurrentService()) current->RequestStop();
  };
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) loop.OnSignal(signo, stop);
  ServiceStart();
  loop.Run();
  if (!FStopped) {
    FStopped = true;
    ServiceStop();
  }
  gCurrentService = nullptr;
  FLoop = nullptr;
}

void TOrvikService::RequestStop() {
  if (FStopped) return;
  FStopped = true;
  ServiceStop();
  if (FLoop != nullptr) FLoop->Stop();
}

TOrvikService* CurrentService() { return gCurrentService; }

void LogServiceMessage(const std::string& text, int eventType, int /*category*/, int eventId) {
  if (ServiceMode.load()) {
    int priority = eventType == 1 ? LOG_ERR : eventType == 2 ? LOG_WARNING : LOG_INFO;
    const char* ident = gCurrentService != nullptr ? gCurrentService->Name().c_str() : "orvik";
    ::openlog(ident, LOG_PID, LOG_DAEMON);
    ::syslog(priority, "event id %d: %s", eventId, text.c_str());
    ::closelog();
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

TServiceAction ServiceActionFromArgs(const std::vector<std::string>& args, bool& silent) {
  TServiceAction action = TServiceAction::Run;
  silent = false;
  for (const std::string& a : args) {
    std::string word = a;
    if (!word.empty() && (word[0] == '/' || word[0] == '-')) word.erase(0, 1);
    word = Upper(word);
    if (word == "INSTALL") {
      action = TServiceAction::Install;
    } else if (word == "UNINSTALL") {
      action = TServiceAction::Uninstall;
    } else if (word == "SILENT") {
      silent = true;
    }
  }
  return action;
}

std::string ServiceUnitFolder() {
  const char* env = std::getenv("ORVIK_SYSTEMD_UNIT_DIR");
  std::string folder = env != nullptr && *env != 0 ? env : "/etc/systemd/system";
  if (folder.back() != '/') folder += '/';
  return folder;
}

bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ServiceUnitText(const TServiceUnit& unit) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + UnitValue(unit.DisplayName) + "\n";
  text += "After=network.target\n\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + ExecStartLine(unit.Program) + "\n";
  if (!unit.Folder.empty()) text += "WorkingDirectory=" + UnitPath(unit.Folder) + "\n";
  // A start that fails (a port that cannot be opened, say) is tried again shortly.
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=10\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

bool InstallServiceUnit(const TServiceUnit& unit, std::string& error) {
  if (!ValidServiceName(unit.Name)) {
    error = "invalid service name: " + unit.Name;
    return false;
  }
  if (!unit.Folder.empty() && !UnitPathWritable(unit.Folder)) {
    error = "the program folder cannot be written into a unit file: " + unit.Folder;
    return false;
  }
  if (!IsUtf8(unit.Program)) {
    error = "the program path cannot be written into a unit file: " + unit.Program;
    return false;
  }
  const std::string path = ServiceUnitFolder() + unit.Name + ".service";
  // The text goes into a file of a new, unique name that is created here (never opened through a
  // symbolic link or a file someone left in the folder), which then replaces the unit at once.
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = ServiceUnitText(unit);
  size_t done = 0;
  int err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  while (err == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    error = "cannot write " + temp + ": " + std::strerror(err);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool UninstallServiceUnit(const std::string& name, std::string& error) {
  if (!ValidServiceName(name)) {
    error = "invalid service name: " + name;
    return false;
  }
  const std::string path = ServiceUnitFolder() + name + ".service";
  if (::unlink(path.c_str()) != 0) {
    error = "cannot remove " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int RunServiceInstaller(TServiceAction action, bool silent, const std::string& name,
                        const std::string& displayName) {
  std::string error;
  bool ok;
  if (action == TServiceAction::Install) {
    TServiceUnit unit;
    unit.Name = name;
    unit.DisplayName = displayName;
    unit.Program = ProgramPath();
    std::string program = unit.Program;
    auto slash = program.rfind('/');
    if (slash != std::string::npos) unit.Folder = program.substr(0, slash);
    ok = !unit.Program.empty() && InstallServiceUnit(unit, error);
    if (unit.Program.empty()) error = "cannot find the program's own path";
  } else if (action == TServiceAction::Uninstall) {
    ok = UninstallServiceUnit(name, error);
  } else {
    return 0;
  }
  if (!silent) {
    if (ok) {
      std::printf("%s\n", action == TServiceAction::Install ? "Service installed successfully"
                                                            : "Service uninstalled successfully");
    } else {
      std::fprintf(stderr, "%s\n", error.c_str());
    }
    std::fflush(nullptr);
  }
  return ok ? 0 : 1;
}

TAgentAppOptions ParseAgentAppOptions(std::vector<std::string>& args) {
  TAgentAppOptions options;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--program-folder" && i + 1 < args.size()) {
      options.ProgramFolder = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
  if (options.ProgramFolder.empty()) {
    if (const char* env = std::getenv("ORVIK_PROGRAM_FOLDER")) options.ProgramFolder = env;
  }
  return options;
}

bool AgentStartupEnds(const std::vector<std::string>& args, const TAgentAppOptions& options,
                      bool activeAgent, int& exitCode) {
  // The data folder falls back to the program folder, so the program folder comes first.
  if (!options.ProgramFolder.empty()) SetProgramFolder(options.ProgramFolder);
  InitSettingsUnit();
  InitAgentStatus(activeAgent);
  exitCode = 0;
  const std::string first = args.empty() ? std::string() : args[0];
  if (first == "/info") {
    std::string error;
    if (!WriteAgentInfo(activeAgent ? "ActiveAgentInfo" : "AgentInfo", error)) {
      ShowMessage(error);
      exitCode = 1;
    }
    return true;
  }
  if (first != "/service") return false;
  bool silent = false;
  const TServiceAction action = ServiceActionFromArgs({args.begin() + 1, args.end()}, silent);
  if (action == TServiceAction::Run) return false;
  LoadAgentSettings(false);
  TAgentSettingsPtr s = AgentSettings();
  exitCode = RunServiceInstaller(action, silent, s->ServiceName, s->ServiceDisplayName);
  return true;
}

void AddHandlerRegistration(std::function<void()> registration) {
  std::lock_guard<std::mutex> g(RegistrationsLock());
  Registrations().push_back(std::move(registration));
}

void RunHandlerRegistrations() {
  std::vector<std::function<void()>> registrations;
  {
    std::lock_guard<std::mutex> g(RegistrationsLock());
    registrations = Registrations();
  }
  for (auto& reg : registrations) reg();
}

void ShowMessage(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

bool WriteAgentInfo(const std::string& section, std::string& error) {
  try {
    TAgentStatusRec rec = AgentStatusSnapshot();
    platform::TIniFile ini(SettingsFileName());
    ini.Update([&](platform::TIniDocument& doc) {
      const std::string& fn = ini.FileName();
      doc.WriteString(section, "Name", ORVIK_SHORTSTR_GET(rec, AgentName), fn);
      doc.WriteString(section, "Platform", ORVIK_SHORTSTR_GET(rec, Platform), fn);
      doc.WriteString(section, "Version", ORVIK_SHORTSTR_GET(rec, Version), fn);
      doc.WriteString(section, "Developer", ORVIK_SHORTSTR_GET(rec, Developer), fn);
    });
  } catch (const platform::EIniFileException& e) {
    error = e.what();
    return false;
  }
  return true;
}

bool LoadStartupSettings() {
  const std::vector<std::string> problems = LoadAgentSettings(false);
  const int readError = SettingsFileError();
  if (readError != 0 && readError != ENOENT) {
    const std::string text =
        "Cannot read settings file " + SettingsFileName() + ": " + std::strerror(readError);
    // The load wrote it to the failure log too; a service manager keeps standard error.
    ShowMessage(text);
    return false;
  }
  // The load wrote them to the failure log; a service's standard error goes to its journal.
  for (const std::string& p : problems) ShowMessage("orvik.ini: " + p);
  return true;
}

std::vector<std::string> MissingStartSettings() {
  TAgentSettingsPtr s = AgentSettings();
  const std::string basic = "[" + std::string(SettingsLayout().Basic) + "]";
  std::vector<std::string> lines;
  // A port out of range was named by the load ("... is out of range (1-65535); no port is used").
  if (s->Port == 0 && !SettingsPortOutOfRange()) {
    lines.push_back(basic + " Port is 0: set the port (1-65535) in orvik.ini");
  }
  if (s->Password.empty() && SettingsFileError() == 0 && !SettingsFileHasBasicSection()) {
    // Naming one key of a file the agent cannot read at all would send the reader the wrong way.
    lines.push_back(SettingsFileName() + " holds no readable " + basic +
                    " section: the file is damaged, or saved in an encoding the agent does not "
                    "read (it reads ANSI or UTF-8 text, and UTF-16 with a byte-order mark). "
                    "Write the settings under " +
                    basic + "; README.md, \"Running an agent by hand\", shows an example");
  } else if (s->Password.empty()) {
    lines.push_back(basic + " Data2 (the agent's password) is missing in " + SettingsFileName() +
                    ". Make its stored form with " +
                    ShellWord(ExecutableFolder() + "orvik_password") +
                    " (it reads the password from standard input) and write "
                    "the line it prints after \"Data2=\" in " +
                    basic + "; README.md, \"Running an agent by hand\", shows an example");
  }
  return lines;
}

void ReportStartProblem(const std::string& text) {
  WriteAgentLog(AgentSettings()->ServiceName, text, 5);
  ShowMessage(text);
}

void ReportMissingServiceSettings() {
  ReportMissingSettingsFile();
  for (const std::string& line : MissingStartSettings()) ReportStartProblem(line);
}

int WindowedStartNeedsSetup(const std::string& configSwitch) {
  ReportMissingSettingsFile();
  ShowMessage(kSetupText);
  for (const std::string& line : MissingStartSettings()) ReportStartProblem(line);
  StartConfigProgram(configSwitch);
  return 1;
}

int ReportRegisterError(bool serviceMode) {
  const std::string reason = "Cannot make the message channel: " + CfgChannel().Error();
  if (serviceMode) {
    WriteAgentLog(AgentSettings()->ServiceName, kRegisterErrorText, 5);
    WriteAgentLog(AgentSettings()->ServiceName, reason, 5);
    return 0;
  }
  ShowMessage(kRegisterErrorText);
  ShowMessage(reason);
  return 1;
}

bool StartConfigProgram(const std::string& switchText) {
  constexpr const char* kConfigProgram = "orvik_cfg";
  const std::string folder = ProgramFolder();
  // No shell runs the line: the quoted path stays one argument in a folder with blanks.
  std::string commandLine = "\"" + folder + kConfigProgram + "\" " + switchText;
  if (StartProcess(linkutil::AnsiToUtf16(commandLine), linkutil::AnsiToUtf16(folder), false,
                   SW_SHOWNORMAL)) {
    return true;
  }
  WriteAgentLog(AgentSettings()->ServiceName,
                std::string("Cannot start application ") + folder + kConfigProgram, 5);
  return false;
}

void MarkServiceMode(bool serviceMode) {
  ServiceMode = serviceMode;
  std::lock_guard<std::mutex> g(AgentStatusLock());
  AgentStatusRec().ServiceFlag = serviceMode ? 1 : 0;
  AgentStatusRec().Active = 1;
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<std::size_t>(n));
  // A program file replaced while it runs shows as "PATH (deleted)"; the program now at PATH is
  // the one a restart must run.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
      ::access(path.c_str(), F_OK) != 0) {
    std::string original = path.substr(0, path.size() - kDeleted.size());
    if (::access(original.c_str(), X_OK) == 0) return original;
  }
  return path;
}

namespace {

// The advice of WriteCapabilityLine for a capability; asked: the capabilities of the run's lines
// so far, this one among them.
std::string CapabilityAdvice(const std::string& capability, const std::vector<std::string>& asked) {
  const std::string upper = Upper(capability);
  const std::string program = ProgramPath();
  const auto command = [&program](const std::string& capabilities) {
    return "setcap " + capabilities + "+ep " +
           (program.empty() ? std::string("<program>") : ShellWord(program));
  };
  // setcap replaces the file's whole set: the command names those the file carries and those
  // the run's earlier lines asked for as well, so that following one line does not take away
  // the right another line asked for.
  std::string setcap;
  if (::geteuid() == 0) {
    setcap = command(platform::FileCapabilitiesWith(program, asked));
  } else {
    // For an agent that does not run as root, the command names as well the capabilities it
    // holds as ambient ones, which a program file with capabilities ends, and, since such a file
    // no longer starts, none outside the bounding set but the line's own, whose command is meant
    // to follow its grant. Those that earlier lines asked for outside the bounding set are named
    // in a second command, for once their grant is made, so that following every line of the
    // run in order still keeps all their rights.
    std::vector<std::string> granted = {capability};
    std::string earlier;
    for (const std::string& name : asked) {
      if (name == capability || platform::CapabilityInBoundingSet(name)) continue;
      granted.push_back(name);
      earlier += (earlier.empty() ? "" : " and ") + Upper(name);
    }
    setcap = command(platform::FileCapabilitiesWithin(program, asked, {capability}));
    if (!earlier.empty()) {
      setcap += "; once the earlier grant of " + earlier + " is made, " +
                command(platform::FileCapabilitiesWithin(program, asked, granted)) + " instead";
    }
  }
  // Under no_new_privs an exec grants from the program file only what the process that starts
  // it held in its permitted set, so where a unit or a container starts an agent that does not
  // run as root, the route that works is an ambient capability.
  if (::geteuid() != 0 && platform::RunsWithNoNewPrivs()) {
    return upper +
           " (the agent runs with no_new_privs, under which a program file's capabilities count "
           "only within what the process that starts it already holds, so the route that works "
           "in a systemd unit or a container is the ambient one: whoever starts the agent must "
           "raise it as an ambient capability, as a systemd unit's AmbientCapabilities=" +
           upper +
           " beside a CapabilityBoundingSet= that lists it, or the ambient set of a container's "
           "process)";
  }
  if (platform::CapabilityInBoundingSet(capability)) {
    return upper + " (" + setcap + ")";
  }
  // Root gets every capability of its bounding set at its start; another user gets one only
  // when it is raised for the process too: by the service manager as an ambient capability, or
  // by the program file's own capability, which the kernel then lets it start with.
  if (::geteuid() == 0) {
    return upper +
           " (it is outside the agent's capability bounding set, so setcap on the program would "
           "keep it from starting: the container or the service manager that starts the agent "
           "must grant it, as a container's --cap-add " +
           upper.substr(4) + " or a systemd unit's CapabilityBoundingSet=)";
  }
  return upper +
         " (it is outside the agent's capability bounding set, so setcap on the program alone "
         "would keep it from starting, and an agent that does not run as root needs it raised as "
         "well as granted: a systemd unit's CapabilityBoundingSet= that lists it with "
         "AmbientCapabilities=" +
         upper + ", or a container's --cap-add " + upper.substr(4) + " and then " + setcap + ")";
}

}  // namespace

void WriteCapabilityLine(std::string_view source, std::string_view capability,
                         const std::function<std::string(const std::string& advice)>& text) {
  // One line at a time, from the record's update to the log's write, so that the lines stand
  // in the log in the order in which each names the capabilities of the lines before it.
  static std::mutex lock;
  static std::vector<std::string> asked;  // the capabilities the run's lines asked for
  std::lock_guard<std::mutex> g(lock);
  const std::string name(capability);
  if (std::find(asked.begin(), asked.end(), name) == asked.end()) asked.push_back(name);
  WriteAgentLog(source, text(CapabilityAdvice(name, asked)), 5);
}

bool RestartAsNewProcess(const std::vector<std::string>& args, const TAgentAppOptions& options) {
  // The window's close comes after the channel is given up: announce it now.
  CfgChannel().Broadcast(kCfgMsgStopped, 0);
  CfgChannel().Close();
  platform::TSpawnOptions spawn;
  spawn.FFolder = ProgramFolder();
  spawn.FNewSession = false;
  pid_t pid = -1;
  int rc = platform::SpawnProcess(RestartArgv(args, options), spawn, pid);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  platform::ReapInBackground(pid);
  return true;
}

bool RestartInPlace(const std::vector<std::string>& args, const TAgentAppOptions& options) {
  CfgChannel().Broadcast(kCfgMsgStopped, 0);
  std::vector<std::string> argv = RestartArgv(args, options);
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(dir);
  }
  // The stop signals stay blocked across the exec, so that one sent while the new image starts
  // waits for its main loop; everything else is unblocked as for a fresh start.
  sigset_t stopOnly, before;
  sigemptyset(&stopOnly);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopOnly, signo);
  ::pthread_sigmask(SIG_SETMASK, &stopOnly, &before);
  std::fflush(nullptr);
  ::execv(argv[0].c_str(), raw.data());
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return false;
}

}  // namespace orvik
