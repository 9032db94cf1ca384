#include "core/servsprt.h"

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/status_record.h"
#include "platform/main_loop.h"

namespace orvik {

namespace {

TOrvikService* gCurrentService = nullptr;

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// One argument of ExecStart: quoted, with the characters systemd would read specially escaped
// (backslash and quote as C escapes, "%" specifiers and "$" variables doubled).
std::string QuoteExecArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A value of a unit setting on one line, specifiers doubled.
std::string UnitValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ThisProgram() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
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
  loop.OnSignal(SIGTERM, stop);
  loop.OnSignal(SIGINT, stop);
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
  text += "ExecStart=" + QuoteExecArg(unit.Program) + " /service\n";
  if (!unit.Folder.empty()) text += "WorkingDirectory=" + QuoteExecArg(unit.Folder) + "\n";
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
  const std::string path = ServiceUnitFolder() + unit.Name + ".service";
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << ServiceUnitText(unit);
    out.close();
    if (!out) {
      error = "cannot write " + temp + ": " + std::strerror(errno);
      ::unlink(temp.c_str());
      return false;
    }
  }
  ::chmod(temp.c_str(), 0644);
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
    unit.Program = ThisProgram();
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

}  // namespace orvik
