// Both agents' start-up as child processes: a stop signal at any moment of it ends the agent
// cleanly, a start that cannot run says why and ends with a non-zero code, and the settings
// file is read as a user writes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/request_text.h"
#include "core/settings.h"
#include "peer/peer_passive_client.h"
#include "peer/peer_server.h"
#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/proc.h"
#include "support/readonly_mount.h"
#include "support/shell_word.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

const std::string kPassword = "start-Pass1";
const std::string kSetupText = "Please, use configuration program to setup agent parameters";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Stored(const std::string& password) {
  return EncipherStoredPassword(password, kDefaultPasswordKeyText);
}

std::string Binary(bool active) {
  return std::string(ORVIK_BIN_DIR) + (active ? "/orvik_active" : "/orvik");
}

std::vector<std::string> Argv(bool active, const TempDir& dir, std::vector<std::string> params) {
  std::vector<std::string> argv{Binary(active)};
  argv.insert(argv.end(), params.begin(), params.end());
  argv.push_back("--program-folder");
  argv.push_back(dir.Path());
  return argv;
}

// A signal set of the process's main thread from /proc/<pid>/status: "SigBlk" (held back) or
// "SigCgt" (caught by a handler).
unsigned long long SignalSet(pid_t pid, const std::string& field) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
    }
  }
  return 0;
}

// True once no stop signal can take its default action: each is held back (from the start of
// main until the loop runs) or caught (once the loop runs; it may start too soon for a look to
// see the signals held).
bool HoldsStopSignals(pid_t pid) {
  const unsigned long long stop =
      (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
  return ((SignalSet(pid, "SigBlk") | SignalSet(pid, "SigCgt")) & stop) == stop;
}

// ---------------------------------------------------------------------------------------------
// A stop signal during start-up

struct StopCase {
  const char* name;
  bool active;
  std::vector<std::string> params;
  int signo;
  // Writes orvik.ini; port is a free loopback port.
  std::function<std::string(int port)> ini;
  // The moment the signal is sent, once the process holds the stop signals back.
  std::function<bool(ChildProcess&, const TempDir&, int port)> when;
};

bool AtOnce(ChildProcess&, const TempDir&, int) { return true; }

bool AfterLogLine(ChildProcess&, const TempDir& dir, int) {
  return test::WaitUntil(
      [&] { return ReadFile(dir.File("log.txt")).find(kSetupText) != std::string::npos; }, 20s);
}

bool AfterPortAnswers(ChildProcess&, const TempDir&, int port) {
  return test::WaitForTcpPort("127.0.0.1", port, 20s);
}

std::string ActiveIni(int port) {
  // Nothing listens on the port: the server link keeps trying, the loop runs all the same.
  return "[Active_Basic]\r\nvrHost=127.0.0.1\r\nagentName=stop-agent\r\nPort=" +
         std::to_string(port) + "\r\nData2=" + Stored(kPassword) + "\r\n";
}

std::string PassiveIni(int port) {
  return "[Basic]\r\nPort=" + std::to_string(port) + "\r\nData2=" + Stored(kPassword) + "\r\n";
}

TEST(AgentStartUp, AStopSignalAtAnyPointEndsTheAgentWithExitCodeZero) {
  const StopCase cases[] = {
      // "/delay" keeps the agent in its start-up, before the loop runs, while the signal comes.
      {"active windowed, during the delay", true, {"/delay", "1500"}, SIGTERM, ActiveIni, AtOnce},
      {"active service, during the delay",
       true,
       {"/service", "/delay", "1500"},
       SIGINT,
       ActiveIni,
       AtOnce},
      {"active service without a host, after the setup line",
       true,
       {"/service"},
       SIGTERM,
       [](int) { return std::string("[Active_Basic]\r\nPort=1055\r\n"); },
       AfterLogLine},
      {"active windowed, at once", true, {}, SIGHUP, ActiveIni, AtOnce},
      {"passive service, at once", false, {"/service"}, SIGTERM, PassiveIni, AtOnce},
      {"passive service without a port, after the setup line",
       false,
       {"/service"},
       SIGTERM,
       [](int) { return std::string("[Basic]\r\nPort=0\r\n"); },
       AfterLogLine},
      {"passive windowed, once the port answers", false, {}, SIGINT, PassiveIni, AfterPortAnswers},
      {"passive windowed, at once", false, {}, SIGHUP, PassiveIni, AtOnce},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("orvik-stop");
    // A passive agent binds the port; an active one connects to it as its server's, where
    // nothing listens while the case runs.
    std::optional<test::ClosedLoopbackPort> server;
    if (c.active) server.emplace(SOCK_STREAM);
    const int port = c.active ? server->Port() : test::FreeLoopbackPort(SOCK_STREAM);
    dir.Write("orvik.ini", c.ini(port));
    ChildProcess agent;
    ASSERT_TRUE(agent.Start(Argv(c.active, dir, c.params))) << agent.Error();
    // Before main() holds the signals back the default action would still end the process:
    // that moment belongs to the program's loader, not to the agent.
    ASSERT_TRUE(test::WaitUntil([&] { return HoldsStopSignals(agent.Pid()); }, 20s, 1ms))
        << agent.Output();
    ASSERT_TRUE(c.when(agent, dir, port)) << agent.Output();
    ASSERT_EQ(::kill(agent.Pid(), c.signo), 0);
    const int status = agent.Wait(30s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << agent.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << agent.Output();
  }
}

// ---------------------------------------------------------------------------------------------
// Start-ups that cannot run, and settings read as written

struct ExitCase {
  const char* name;
  bool active;
  std::vector<std::string> params;
  // Prepares orvik.ini (or what stands in its place) in the folder.
  std::function<void(const TempDir&)> prepare;
  // On standard error: "DIR" stands for the folder, test::kShellWord for the password tool.
  std::vector<std::string> says;
  std::vector<std::string> never;      // nowhere in the output
  std::vector<std::string> logs = {};  // in the log, log.txt
};

// A loopback port another program listens on, for as long as it lives.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = test::FreeLoopbackPort(SOCK_STREAM);
    socklen_t len;
    const sockaddr_storage addr = test::LoopbackAddress(false, port_, len);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0;
  }
  ~BusyPort() { ::close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  bool Ok() const { return ok_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

std::string WithFolder(std::string text, const std::string& folder) {
  const auto at = text.find("DIR");
  if (at != std::string::npos) text.replace(at, 3, folder);
  return text;
}

void WriteIni(const TempDir& dir, const std::string& text) { dir.Write("orvik.ini", text); }

TEST(AgentStartUp, AStartThatCannotRunSaysWhyAndEndsWithANonZeroCode) {
  const std::string garbage = [] {
    std::string bytes(4096, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    return bytes;
  }();
  BusyPort busy;
  ASSERT_TRUE(busy.Ok());
  const std::string busyText = "#" + std::to_string(busy.Port());
  std::vector<ExitCase> cases = {
      // A port another program holds: the old text, and the system's reason beside it. A
      // service without its listener ends with a failure, so that systemd restarts it.
      {"passive windowed, port in use",
       false,
       {},
       [&](const TempDir& d) { WriteIni(d, PassiveIni(busy.Port())); },
       {"can not be launched in multiple instances from the same installation folder",
        "make a copy of Orvik-Win folder",
        "Cannot open port " + busyText + ": Address already in use"},
       {},
       {"Cannot open port " + busyText + ": Address already in use"}},
      {"passive service, port in use",
       false,
       {"/service"},
       [&](const TempDir& d) { WriteIni(d, PassiveIni(busy.Port())); },
       {"Error: cannot open port " + busyText + ". Probably port in use (Address already in use)"},
       {},
       {"Error: cannot open port " + busyText + ". Probably port in use (Address already in use)"}},
      // Without a password the start says which key is missing and how to make it: the tool
      // beside the agent, as a word that a shell reads as the tool's path.
      {"passive, no password",
       false,
       {},
       [](const TempDir& d) { WriteIni(d, "[Basic]\r\nPort=1055\r\n"); },
       {kSetupText, "[Basic] Data2 (the agent's password) is missing in DIR/orvik.ini",
        "Make its stored form with " + std::string(test::kShellWord) +
            " (it reads the password from standard input)"},
       {}},
      {"active, no password",
       true,
       {},
       [](const TempDir& d) { WriteIni(d, "[Active_Basic]\r\nvrHost=127.0.0.1\r\nPort=1055\r\n"); },
       {kSetupText, "[Active_Basic] Data2 (the agent's password) is missing in DIR/orvik.ini"},
       {"[Active_Basic] Port"}},
      {"active, no settings file",
       true,
       {},
       [](const TempDir&) {},
       {"Cannot read settings file DIR/orvik.ini: No such file or directory", kSetupText},
       {}},
      {"passive, settings file is a folder",
       false,
       {},
       [](const TempDir& d) { ::mkdir(d.File("orvik.ini").c_str(), 0700); },
       {"Cannot read settings file DIR/orvik.ini: Is a directory"},
       {kSetupText}},
      {"active service, settings file is a folder",
       true,
       {"/service"},
       [](const TempDir& d) { ::mkdir(d.File("orvik.ini").c_str(), 0700); },
       {"Cannot read settings file DIR/orvik.ini: Is a directory"},
       {kSetupText}},
      {"passive service, huge settings file",
       false,
       {"/service"},
       [](const TempDir& d) {
         WriteIni(d, PassiveIni(1055));
         ASSERT_EQ(::truncate(d.File("orvik.ini").c_str(), 64 << 20), 0);
       },
       {"Cannot read settings file DIR/orvik.ini: File too large"},
       {kSetupText}},
      // A file the agent cannot read at all is named as such, not by one of its keys.
      {"passive, garbage settings file",
       false,
       {},
       [&](const TempDir& d) { WriteIni(d, garbage); },
       {kSetupText, "DIR/orvik.ini holds no readable [Basic] section"},
       {"Cannot read", "Data2"},
       {"holds no readable [Basic] section"}},
      {"active, UTF-16 settings file without a byte-order mark",
       true,
       {},
       [](const TempDir& d) {
         WriteIni(
             d, test::Utf16File(u"[Active_Basic]\r\nvrHost=127.0.0.1\r\nPort=1055\r\n").substr(2));
       },
       {kSetupText, "DIR/orvik.ini holds no readable [Active_Basic] section"},
       {"Cannot read", "Data2"},
       {"holds no readable [Active_Basic] section"}},
      {"active, port above 65535",
       true,
       {},
       [](const TempDir& d) {
         WriteIni(d, "[Active_Basic]\r\nvrHost=127.0.0.1\r\nPort=70000\r\nData2=" +
                         Stored(kPassword) + "\r\n");
       },
       {"[Active_Basic] Port=70000 is out of range (1-65535)"},
       {"not a number", "Port is 0"}},
      // A port out of range is named once, as written; only a port written as 0 is "0".
      {"passive, port above 65535",
       false,
       {},
       [](const TempDir& d) {
         WriteIni(d, "[Basic]\r\nPort=70000\r\nData2=" + Stored(kPassword) + "\r\n");
       },
       {"[Basic] Port=70000 is out of range (1-65535); no port is used", kSetupText},
       {"Port is 0", "multiple instances"},
       {"[Basic] Port=70000 is out of range (1-65535); no port is used"}},
      {"passive, port beyond 32 bits",
       false,
       {},
       [](const TempDir& d) {
         WriteIni(d, "[Basic]\r\nPort=99999999999\r\nData2=" + Stored(kPassword) + "\r\n");
       },
       {"[Basic] Port=99999999999 is out of range (1-65535)"},
       {"not a number", "multiple instances", "Port is 0"}},
      {"passive, negative port",
       false,
       {},
       [](const TempDir& d) {
         WriteIni(d, "[Basic]\r\nPort=-1\r\nData2=" + Stored(kPassword) + "\r\n");
       },
       {"[Basic] Port=-1 is out of range (1-65535)"},
       {"multiple instances", "Port is 0"}},
      {"passive, port 0",
       false,
       {},
       [](const TempDir& d) {
         WriteIni(d, "[Basic]\r\nPort=0\r\nData2=" + Stored(kPassword) + "\r\n");
       },
       {"[Basic] Port is 0: set the port (1-65535) in orvik.ini", kSetupText},
       {"out of range", "multiple instances"},
       {"[Basic] Port is 0: set the port (1-65535) in orvik.ini"}},
      {"passive /info, UTF-16 settings file without a byte-order mark",
       false,
       {"/info"},
       [](const TempDir& d) {
         WriteIni(d, test::Utf16File(u"[Basic]\r\nPort=1055\r\n").substr(2));
       },
       {"Unable to write to DIR/orvik.ini: the file holds bytes of value zero (0x00) and no "
        "byte-order mark"},
       {}},
      {"active /info, settings file is a folder",
       true,
       {"/info"},
       [](const TempDir& d) { ::mkdir(d.File("orvik.ini").c_str(), 0700); },
       {"Unable to write to DIR/orvik.ini: Is a directory"},
       {}},
  };
  if (::geteuid() != 0) {
    // Root reads any file; elsewhere a file without read permission is refused.
    cases.push_back({"passive service, unreadable settings file",
                     false,
                     {"/service"},
                     [](const TempDir& d) {
                       WriteIni(d, PassiveIni(1055));
                       ::chmod(d.File("orvik.ini").c_str(), 0);
                     },
                     {"Cannot read settings file DIR/orvik.ini: Permission denied"},
                     {}});
  }
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("orvik-exit");
    c.prepare(dir);
    struct stat before {};
    const bool hadFile = ::stat(dir.File("orvik.ini").c_str(), &before) == 0;
    const std::string content = S_ISREG(before.st_mode) && before.st_size < (1 << 20)
                                    ? ReadFile(dir.File("orvik.ini"))
                                    : std::string();
    std::string output;
    const int status = test::RunProgram(Argv(c.active, dir, c.params), 30000ms, &output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << output;
    for (const std::string& text : c.says) {
      EXPECT_TRUE(test::HoldsText(output, WithFolder(text, dir.Path()),
                                  std::string(ORVIK_BIN_DIR) + "/orvik_password"));
    }
    for (const std::string& text : c.never) {
      EXPECT_EQ(output.find(text), std::string::npos) << output;
    }
    const std::string log = ReadFile(dir.File("log.txt"));
    for (const std::string& text : c.logs) {
      EXPECT_NE(log.find(text), std::string::npos) << log;
    }
    // The settings file is left as it was.
    struct stat after {};
    EXPECT_EQ(::stat(dir.File("orvik.ini").c_str(), &after) == 0, hadFile);
    if (hadFile) {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_size, before.st_size);
      if (!content.empty()) {
        EXPECT_EQ(ReadFile(dir.File("orvik.ini")), content);
      }
    }
  }
}

// A filter list written as a user would guess it: the entries that can never match are named in
// the log at start-up, and the entry written correctly still lets its caller in.
TEST(AgentStartUp, FilterEntriesThatCanNeverMatchAreLogged) {
  TempDir dir("orvik-filter");
  const int port = test::FreeLoopbackPort(SOCK_STREAM);
  dir.Write("orvik.ini", PassiveIni(port) +
                             "[IncomeFilter]\r\nFilterActive=1\r\nFilterMarks=111\r\n"
                             "FilterList=127.0.0.1,127.0.0.2%0D%0A10.0.0.0/8%0D%0A127.0.0.1\r\n");
  ChildProcess agent;
  ASSERT_TRUE(agent.Start(Argv(false, dir, {"/service"})));
  ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", port, 20s)) << agent.Output();
  const std::string log = ReadFile(dir.File("log.txt"));
  EXPECT_NE(log.find("[IncomeFilter] FilterList entry \"127.0.0.1,127.0.0.2\" can never match"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[IncomeFilter] FilterList entry \"10.0.0.0/8\" can never match"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("entry \"127.0.0.1\""), std::string::npos) << log;
  peer::PassiveRequest r;
  r.password = kPassword;
  r.text = "orvikIdle";
  std::string error;
  auto reply = peer::PassiveExchange(port, r, "", &error, 10000);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->substr(0, 4), "200\n");
  const int status = agent.Stop(SIGTERM, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An editor's byte-order mark in front of the first section, and a negative time-out: both
// agents run with what the user wrote.
TEST(AgentStartUp, SettingsWithAByteOrderMarkAndANegativeTimeout) {
  const std::string bom = "\xEF\xBB\xBF";
  {
    SCOPED_TRACE("passive");
    TempDir dir("orvik-bom");
    const int port = test::FreeLoopbackPort(SOCK_STREAM);
    dir.Write("orvik.ini", bom + "[Basic]\r\nPort=" + std::to_string(port) +
                               "\r\nTimeout=-5\r\nData2=" + Stored(kPassword) + "\r\n");
    ChildProcess agent;
    ASSERT_TRUE(agent.Start(Argv(false, dir, {"/service"})));
    ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", port, 20s)) << agent.Output();
    peer::PassiveRequest r;
    r.password = kPassword;
    r.text = "GetInfo\n";
    std::string error;
    auto info = peer::PassiveExchange(port, r, "", &error, 10000);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(GetLineN(*info, 14, false), "Timeout = 5000");
    EXPECT_NE(ReadFile(dir.File("log.txt")).find("[Basic] Timeout=-5 is negative; 5000 is used"),
              std::string::npos);
    const int status = agent.Stop(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  {
    SCOPED_TRACE("active");
    test::ActivePeers peers("bom-agent", kPassword);
    TempDir dir("orvik-bom");
    dir.Write("orvik.ini",
              bom + test::ActiveIniText("bom-agent", peers.server->Port(), 0, kPassword));
    ChildProcess agent;
    ASSERT_TRUE(agent.Start(Argv(true, dir, {})));
    ASSERT_TRUE(peers.server->WaitAcceptedLogins(1, 30s)) << agent.Output();
    EXPECT_EQ(peers.server->Logins().at(0).agentName, "bom-agent");
    const int status = agent.Stop(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A service that lacks its password, or whose settings file it cannot read at all, runs on and
// says why where its service manager keeps it, on standard error, as well as in its log.
TEST(AgentStartUp, AServiceWithoutAPasswordSaysWhyOnStandardErrorAndRunsOn) {
  const std::string garbage(1024, '\x9C');
  const struct {
    const char* name;
    bool active;
    std::function<std::string(int port)> ini;
    std::string says;  // "DIR" stands for the folder
  } cases[] = {
      {"passive, no password", false,
       [](int port) { return "[Basic]\r\nPort=" + std::to_string(port) + "\r\n"; },
       "[Basic] Data2 (the agent's password) is missing in DIR/orvik.ini"},
      {"active, no password", true,
       [](int port) {
         return "[Active_Basic]\r\nvrHost=127.0.0.1\r\nPort=" + std::to_string(port) + "\r\n";
       },
       "[Active_Basic] Data2 (the agent's password) is missing in DIR/orvik.ini"},
      {"active, garbage settings file", true, [&](int) { return garbage; },
       "DIR/orvik.ini holds no readable [Active_Basic] section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("orvik-nopass");
    // A passive agent binds the port; an active one is given it as its server's, where nothing
    // listens while the case runs.
    std::optional<test::ClosedLoopbackPort> server;
    if (c.active) server.emplace(SOCK_STREAM);
    const int port = c.active ? server->Port() : test::FreeLoopbackPort(SOCK_STREAM);
    const std::string ini = c.ini(port);
    dir.Write("orvik.ini", ini);
    const std::string says = WithFolder(c.says, dir.Path());
    ChildProcess agent;
    ASSERT_TRUE(agent.Start(Argv(c.active, dir, {"/service"}))) << agent.Error();
    EXPECT_TRUE(agent.WaitForOutput(says, 20s)) << agent.Output();
    EXPECT_NE(ReadFile(dir.File("log.txt")).find(says), std::string::npos);
    if (c.active) {
      EXPECT_TRUE(agent.Running());
    } else {
      // The passive service listens, and refuses its callers.
      EXPECT_TRUE(test::WaitForTcpPort("127.0.0.1", port, 20s)) << agent.Output();
      peer::PassiveRequest r;
      r.password = kPassword;
      r.text = "orvikIdle";
      std::string error;
      EXPECT_FALSE(peer::PassiveExchange(port, r, "", &error, 10000));
      EXPECT_TRUE(test::WaitUntil(
          [&] {
            return ReadFile(dir.File("log.txt")).find("Requests are refused") != std::string::npos;
          },
          20s));
    }
    const int status = agent.Stop(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << agent.Output();
    EXPECT_EQ(ReadFile(dir.File("orvik.ini")), ini);
  }
}

std::u16string Ascii16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// An orvik.ini saved as UTF-16 (either byte order) runs the agent as its ANSI twin would, and the
// agent's own writes ("/info", "SetSettings") keep the file UTF-16 and every line they do not
// change as it was.
TEST(AgentStartUp, AUtf16SettingsFileRunsTheAgentAndStaysUtf16) {
  for (const bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "passive, big-endian" : "passive, little-endian");
    TempDir dir("orvik-utf16");
    const int port = test::FreeLoopbackPort(SOCK_STREAM);
    const std::string stored = Stored(kPassword);
    const std::u16string note = u"; \u65E5\u672C\u8A9E\r\n";
    const std::u16string basic = u"[Basic]\r\nPort=" + Ascii16(std::to_string(port)) +
                                 u"\r\nData2=" + Ascii16(stored) + u"\r\nComment=Caf\u00E9\r\n";
    dir.Write("orvik.ini",
              test::Utf16File(note + basic + u"[RemoteManagment]\r\nAllowManage=1\r\n", bigEndian));

    std::string output;
    const int info = test::RunProgram(Argv(false, dir, {"/info"}), 30000ms, &output);
    EXPECT_TRUE(WIFEXITED(info) && WEXITSTATUS(info) == 0) << output;
    std::string file = ReadFile(dir.File("orvik.ini"));
    EXPECT_EQ(file.rfind(test::Utf16File(note + basic, bigEndian), 0), 0u);
    EXPECT_NE(file.find(test::Utf16File(u"[AgentInfo]\r\nName=Zt Orvik\r\n", bigEndian).substr(2)),
              std::string::npos);

    peer::PassiveRequest r;
    r.password = kPassword;
    std::string error;
    {
      ChildProcess agent;
      ASSERT_TRUE(agent.Start(Argv(false, dir, {"/service"})));
      ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", port, 20s)) << agent.Output();
      r.text = "GetInfo\n";
      auto reply = peer::PassiveExchange(port, r, "", &error, 10000);
      ASSERT_TRUE(reply) << error;
      EXPECT_NE(reply->find("\nComment = Caf\xE9\n"), std::string::npos) << *reply;
      r.text =
          "SetSettings\nComment=Gr\xFC\xDF"
          "e\n";
      reply = peer::PassiveExchange(port, r, "", &error, 10000);
      ASSERT_TRUE(reply) << error;
      EXPECT_EQ(reply->substr(0, 4), "200\n") << *reply;
      const int status = agent.Stop(SIGTERM, 20s);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    file = ReadFile(dir.File("orvik.ini"));
    EXPECT_EQ(file.rfind(test::Utf16File(note + u"[Basic]\r\n", bigEndian), 0), 0u);
    EXPECT_NE(file.find(test::Utf16File(u"Comment=Gr\u00FC\u00DFe\r\n", bigEndian).substr(2)),
              std::string::npos);
    // The saved file starts the agent again with the same password.
    ChildProcess again;
    ASSERT_TRUE(again.Start(Argv(false, dir, {"/service"})));
    ASSERT_TRUE(test::WaitForTcpPort("127.0.0.1", port, 20s)) << again.Output();
    r.text = "GetInfo\n";
    auto reply = peer::PassiveExchange(port, r, "", &error, 10000);
    ASSERT_TRUE(reply) << error;
    EXPECT_NE(reply->find("\nComment = Gr\xFC\xDF"
                          "e\n"),
              std::string::npos)
        << *reply;
    const int status = again.Stop(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  {
    SCOPED_TRACE("active, little-endian");
    test::ActivePeers peers("utf16-agent", kPassword);
    TempDir dir("orvik-utf16");
    const std::string text = test::ActiveIniText("utf16-agent", peers.server->Port(), 0, kPassword);
    dir.Write("orvik.ini", test::Utf16File(Ascii16(text)));
    ChildProcess agent;
    ASSERT_TRUE(agent.Start(Argv(true, dir, {})));
    ASSERT_TRUE(peers.server->WaitAcceptedLogins(1, 30s)) << agent.Output();
    EXPECT_EQ(peers.server->Logins().at(0).agentName, "utf16-agent");
    const int status = agent.Stop(SIGTERM, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// An active agent run as a service in a program folder it cannot write says so once on standard
// error (the service manager's journal), and logs in to its server all the same.
TEST(AgentStartUp, AServiceInAReadOnlyFolderSaysItsLogIsLostAndRuns) {
  test::ActivePeers peers("ro-agent", kPassword);
  TempDir dir("orvik-ro");
  dir.Write("orvik.ini", test::ActiveIniText("ro-agent", peers.server->Port(), 0, kPassword));
  ChildProcess agent;
  ASSERT_TRUE(agent.Start(test::WithReadOnlyFolder(dir.Path(), Argv(true, dir, {"/service"}))))
      << agent.Error();
  const std::string said = "Cannot write the log " + dir.File("log.txt") +
                           ": Read-only file system. Log entries are lost until it can be "
                           "written.\n";
  EXPECT_TRUE(agent.WaitForOutput(said, 20s)) << agent.Output();
  ASSERT_TRUE(peers.server->WaitAcceptedLogins(1, 30s)) << agent.Output();
  const int status = agent.Stop(SIGTERM, 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The entries lost since ("Connected to VR" among them) are not said one by one.
  const std::string output = agent.Output();
  EXPECT_EQ(output.find("Cannot write the log"), output.rfind("Cannot write the log")) << output;
}

}  // namespace
}  // namespace orvik
