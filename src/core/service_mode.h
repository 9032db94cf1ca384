// Running an agent as a service. On this platform a service is a daemon that runs in the
// foreground under a service manager (systemd): "/service" starts it, SIGTERM, SIGINT or SIGHUP
// is the manager's stop request, and "INSTALL" or "UNINSTALL" after "/service" writes or removes
// a systemd unit whose command line carries "/service". Both agents use it, together with the
// start-up pieces at the end of this header that their program blocks share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

namespace platform {
class TMainLoop;
}

class TOrvikService;
using TServiceStopProc = std::function<void(TOrvikService& sender)>;

class TOrvikService {
 public:
  TOrvikService(std::string name, std::string displayName);
  TOrvikService(const TOrvikService&) = delete;
  TOrvikService& operator=(const TOrvikService&) = delete;

  const std::string& Name() const { return FName; }
  const std::string& DisplayName() const { return FDisplayName; }

  // Set by the status window: stops its timer and tells the server the agent ends.
  TServiceStopProc ServiceStopProc;
  // Posts a code of the agent's message to the configuration program (272 started, 273
  // stopped); set by the program.
  std::function<void(int code)> Broadcast;

  void ServiceCreate() {}
  // The service counts as started: broadcasts 272.
  void ServiceStart();
  // Broadcasts 273, then calls ServiceStopProc when set.
  void ServiceStop();
  // The system shuts down: calls ServiceStopProc when set.
  void ServiceShutdown();

  // Starts the service and runs the main loop until a stop request (SIGTERM, SIGINT, SIGHUP or
  // RequestStop); the stop runs ServiceStop once before Run returns.
  void Run(platform::TMainLoop& loop);
  // The agent's own stop request (what "NET STOP" does for a service elsewhere). Main thread.
  void RequestStop();

 private:
  std::string FName;
  std::string FDisplayName;
  platform::TMainLoop* FLoop = nullptr;
  bool FStopped = false;
};

// The service object of this process while a service runs (null otherwise). Main thread.
TOrvikService* CurrentService();

// Start-up failures that must reach the system: in a service a syslog(3) entry (error, warning
// or information by eventType 1, 2 or 4, with "event id N" in the text); otherwise one line on
// standard error in place of a message box.
void LogServiceMessage(const std::string& text, int eventType, int category, int eventId);

// What the parameters after "/service" ask for (case-insensitive, with or without a leading
// "/" or "-"): run the service, install it or remove it; "SILENT" suppresses the report.
enum class TServiceAction { Run, Install, Uninstall };
TServiceAction ServiceActionFromArgs(const std::vector<std::string>& args, bool& silent);

// Where units are written: $ORVIK_SYSTEMD_UNIT_DIR when set (tests), else /etc/systemd/system.
std::string ServiceUnitFolder();

struct TServiceUnit {
  std::string Name;         // the service name; the unit file is Name + ".service"
  std::string DisplayName;  // the unit's description
  std::string Program;      // absolute path of the agent
  std::string Folder;       // working folder (the program folder)
};

// A service name that systemd accepts as a unit name (letters, digits, ":", "_", ".", "-").
bool ValidServiceName(const std::string& name);
// The text of the unit: ExecStart runs the program with "/service", a stop waits 10 s.
std::string ServiceUnitText(const TServiceUnit& unit);
// Writes or removes the unit file in ServiceUnitFolder(). False with the reason in error.
bool InstallServiceUnit(const TServiceUnit& unit, std::string& error);
bool UninstallServiceUnit(const std::string& name, std::string& error);

// Carries out INSTALL or UNINSTALL for this program and reports it on standard output (or the
// failure on standard error) unless silent. Returns the exit code.
int RunServiceInstaller(TServiceAction action, bool silent, const std::string& name,
                        const std::string& displayName);

// ---------------------------------------------------------------------------------------------
// Start-up pieces of both agents' program blocks.

inline constexpr const char* kSetupText =
    "Please, use configuration program to setup agent parameters";
inline constexpr const char* kRegisterErrorText = "Error: cannot register window message";
inline constexpr const char* kWinsockErrorText =
    "Winsock init error: cannot initialize neither wsock32.dll nor ws2_32.dll! Please make sure "
    "you have TCP/IP protocol installed";

struct TAgentAppOptions {
  // Replaces the program folder (tests); empty: the folder of the executable, or the
  // ORVIK_PROGRAM_FOLDER environment variable when it is set.
  std::string ProgramFolder;
};

// Reads the options the program blocks know ("--program-folder DIR") and leaves the rest in args.
TAgentAppOptions ParseAgentAppOptions(std::vector<std::string>& args);

// The steps both program blocks begin with: the program folder, the status record's identity
// (active or passive agent), "/info" as the first parameter (the identity is written into
// section "ActiveAgentInfo" or "AgentInfo" of orvik.ini) and "INSTALL" or "UNINSTALL" after
// "/service". True when the program ends there, with its exit code in exitCode.
bool AgentStartupEnds(const std::vector<std::string>& args, const TAgentAppOptions& options,
                      bool activeAgent, int& exitCode);

// Registrations of the subsystems' handlers, made by the program before the start-up runs them
// (after the settings are loaded).
void AddHandlerRegistration(std::function<void()> registration);
void RunHandlerRegistrations();

// A message box of the windowed program: one line on standard error.
void ShowMessage(const std::string& text);

// Writes the agent's identity from the status record into orvik.ini, in the given section
// ("ActiveAgentInfo" or "AgentInfo"). False with the reason (naming the file and the system's
// error text) in error when the file cannot be written.
bool WriteAgentInfo(const std::string& section, std::string& error);

// Loads the settings at start-up, without the save-stamp check. A settings file that exists but
// cannot be read (a folder, no permission, too large) ends the start-up: the reason, naming the
// file and the system's error text, goes to standard error and to the failure log; false then.
// What the load found wrong in the file goes to standard error too (the load logs it), in a
// service as well: its service manager keeps standard error in the journal.
bool LoadStartupSettings();

// A windowed start that lacks the port or the password: says so (naming a missing settings file),
// shows the setup text, starts the configuration program with configSwitch ("/activeorvik" or
// "/passiveorvik") and returns the exit code, 1. What lacks goes to the failure log too.
int WindowedStartNeedsSetup(const std::string& configSwitch);

// What the settings lack for a start, one line each naming the section and key and how to set
// it: a port written as 0 (one out of range the load has named already) and a missing password
// ("Data2"); for a settings file without the basic section, that in place of the password. Empty
// when nothing lacks.
std::vector<std::string> MissingStartSettings();
// A problem of the start that the agent runs on with or ends for: to the failure log and to
// standard error, which a service manager keeps in its journal.
void ReportStartProblem(const std::string& text);
// A service's start: a missing settings file and each line of MissingStartSettings, as
// ReportStartProblem says them; the service runs on.
void ReportMissingServiceSettings();

// A failed registration of the agent's message: the text and, on standard error, what kept the
// channel from being made. In a service the text goes to the failure log and the start goes on;
// a windowed start ends with exit code 1 (returned; 0 for a service).
int ReportRegisterError(bool serviceMode);

// Starts the configuration program beside the agent (no ".exe" on this platform) with the
// switch ("/activeorvik" or "/passiveorvik"), in the program folder, not waited for. A failure
// is written to the failure log; false then.
bool StartConfigProgram(const std::string& switchText);

// Sets ServiceMode and the record's service and activity flags.
void MarkServiceMode(bool serviceMode);

// The absolute path of the running program; empty when it cannot be read.
std::string ProgramPath();

// Writes one line to the failure log that says what an agent without a right needs: text builds
// the line around the advice, how the running program gets the capability: "CAP_NET_RAW (setcap
// cap_net_raw+ep /opt/orvik/orvik)". setcap replaces the file's whole set, so the command names
// as well the capabilities the program file already carries and those that the lines written
// before it in this run asked for ("setcap cap_net_raw,cap_sys_rawio+ep /opt/orvik/orvik"):
// following every line of a run, in order, leaves the file with all their rights. For an agent
// that does not run as root the command names as well the capabilities the process holds as
// ambient ones, which a program file with capabilities ends at its start, and none outside the
// bounding set, with which the file would no longer start, but the line's own where its command
// is meant to follow its grant; an earlier line's capability outside the set is named in a
// second command for once its grant is made ("setcap cap_net_raw+ep P; once the earlier grant of
// CAP_SYS_RAWIO is made, setcap cap_net_raw,cap_sys_rawio+ep P instead"). A program path
// that a shell would not take as one word as it stands is single-quoted. A capability outside
// the process's bounding set (a container's usual set lacks several) cannot come from the
// program file alone, which would then no longer start at all: the advice says that whoever
// starts the agent, the container or the service manager, must grant it, and, for an agent that
// does not run as root, how it is then raised (ambient in a systemd unit, setcap in a
// container). Under no_new_privs a program file's capabilities count only within what the
// starting process holds: for an agent that does not run as root the advice names the ambient
// capability only. Safe from any thread: lines are built and written one at a time.
void WriteCapabilityLine(std::string_view source, std::string_view capability,
                         const std::function<std::string(const std::string& advice)>& text);

// Starting the agent again with the same parameters (args: those after the program name).
// A windowed agent announces its close (273) and gives up its message socket, so that the new
// process can take it over, then starts the new process in the program folder; it then closes. A
// service announces its stop (273) and replaces its own process image, so that the service manager
// keeps tracking the same process; no descriptor of ours survives. False with errno set when it
// could not be done (RestartInPlace returns only then).
bool RestartAsNewProcess(const std::vector<std::string>& args, const TAgentAppOptions& options);
bool RestartInPlace(const std::vector<std::string>& args, const TAgentAppOptions& options);

}  // namespace orvik
