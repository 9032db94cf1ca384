// orvik_password, the helper that makes the stored form of the agent password: what it prints
// for a line of UTF-8 text, how it ends when the line or its output cannot be used, and the
// terminal it leaves behind when its prompt is interrupted; and the test peer, which takes a
// password as the same UTF-8 text in each of its roles.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/active_peers.h"
#include "support/agent_process.h"
#include "support/passive_agent_test.h"
#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

const std::string kTool = std::string(ORVIK_BIN_DIR) + "/orvik_password";
const std::string kPeer = std::string(ORVIK_BIN_DIR) + "/orvik_peer";

// The stored form of "Grüße", the Windows-1252 bytes 47 72 FC DF 65.
const std::string kStoredGruesse = "59D2F148F8";

struct TRun {
  int Status = -1;
  std::string Out;  // standard output, as far as it reached the test
  std::string Err;  // standard error
};

// Runs a program (the tool unless told) through `sh -c script` (the program is "$0", a file
// for its standard error "$1") with `input` on its standard input.
TRun RunTool(const std::string& script, const std::string& input,
             const std::string& program = kTool) {
  test::TempDir dir("orvik-password");
  test::ChildOptions options;
  options.MergeStderr = false;
  test::ChildProcess tool;
  TRun run;
  EXPECT_TRUE(tool.Start({"sh", "-c", script, program, dir.File("err")}, options));
  EXPECT_TRUE(tool.WriteInput(input));
  run.Status = tool.Wait(30s);
  run.Out = tool.Output();
  run.Err = test::FileContents(dir.File("err"));
  return run;
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The line is UTF-8; the stored form is that of its Windows-1252 text, and a line that has no
// such text ends with 1, a reason and no output. The test peer's "encipher-password -" reads the
// line the same way.
TEST(PasswordTool, StoresTheWindows1252TextOfAUtf8Line) {
  const std::string lacks =
      ", a character Windows-1252 lacks; the stored password is Windows-1252 text, so use only "
      "characters of that code page\n";
  const struct {
    const char* name;
    std::string line;
    std::string stored;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"Latin-1 letters", "Gr\u00FC\u00DFe", kStoredGruesse, ""},
      // 80 20 31 30 30 20 9F 20 8A
      {"letters of 80-9F", "\u20AC 100 \u0178 \u0160", "BF9917A2D842601D3F", ""},
      {"a CJK character", "a\u4E2Db", "", "the password holds \"\u4E2D\" (U+4E2D)" + lacks},
      {"a character beyond U+FFFF", "x\U0001F600", "",
       "the password holds \"\U0001F600\" (U+1F600)" + lacks},
      {"a combining mark", "e\u0301", "", "the password holds U+0301" + lacks},
      {"Latin-1 bytes", "Gr\xFC\xDF\x65", "",
       "the password is not UTF-8 text (byte 3 of the line): give it as UTF-8\n"},
      {"a cut sequence", "ab\xE2\x82", "",
       "the password is not UTF-8 text (byte 3 of the line): give it as UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TRun run = RunTool("exec \"$0\" 2>\"$1\"", c.line + "\n");
    const TRun peerRun = RunTool("exec \"$0\" encipher-password - 2>\"$1\"", c.line + "\n", kPeer);
    if (c.stored.empty()) {
      EXPECT_TRUE(ExitedWith(run.Status, 1)) << run.Status;
      EXPECT_EQ(run.Out, "");
      EXPECT_EQ(run.Err, c.error);
      EXPECT_TRUE(ExitedWith(peerRun.Status, 2)) << peerRun.Status << peerRun.Out;
      EXPECT_EQ(peerRun.Out, "");
      EXPECT_NE(peerRun.Err, "");
    } else {
      EXPECT_TRUE(ExitedWith(run.Status, 0)) << run.Status << run.Err;
      EXPECT_EQ(run.Out, c.stored + "\n");
      EXPECT_EQ(run.Err, "");
      EXPECT_TRUE(ExitedWith(peerRun.Status, 0)) << peerRun.Status << peerRun.Err;
      EXPECT_EQ(peerRun.Out, c.stored + "\n");
    }
  }
}

// The peer's passive client sends the Windows-1252 text of a UTF-8 password, from its
// environment or its command line, in every mode.
class PeerPasswordTest : public test::PassiveAgentTest {};

TEST_F(PeerPasswordTest, ThePassiveClientSendsTheWindows1252Text) {
  StartAgent({.Settings = [](TAgentSettings& s) { s.Password = "Gr\xFC\xDF\x65"; }});
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool fromEnvironment;
  } cases[] = {{"mode 5", {"--mode", "5"}, true},
               {"mode 2 (keyed by the UTF-8 form)", {"--mode", "2"}, true},
               {"mode 6", {"--mode", "6"}, true},
               {"--password", {"--password", "Gr\u00FC\u00DFe"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kPeer,       "passive", "--port", std::to_string(port),
                                     "--timeout", "60000"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("GetInfo\\n");
    test::ChildOptions options;
    if (c.fromEnvironment) options.Env["ORVIK_PEER_PASSWORD"] = "Gr\u00FC\u00DFe";
    test::ChildProcess peer;
    ASSERT_TRUE(peer.Start(argv, options)) << peer.Error();
    EXPECT_EQ(peer.Wait(90s), 0) << peer.Output();
    EXPECT_EQ(peer.Output().rfind("reply 200\\n", 0), 0u) << peer.Output();
  }
}

// The peer's passive client sends nothing the agent cannot take: a mode and cipher the agent
// refuses, and a request that is not UTF-8 or holds a character Windows-1252 lacks (a combining
// mark that composes with nothing there among them), end it with 2 and the reason before it
// connects.
TEST(PasswordTool, ThePassiveClientRefusesWhatTheAgentCannotTake) {
  // A listener that would take the client's connection, so that one is seen.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const std::string lacks =
      ", a character Windows-1252 lacks (the agent reads Windows-1252 text)\n";
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string request;
    std::string error;
  } cases[] = {
      {"mode 2 with cipher 18",
       {"--mode", "2", "--cipher", "18"},
       "GetInfo\\n",
       "orvik_peer: the agent takes a mode-2 request with cipher 19 (AES) only, not 18\n"},
      {"mode 4",
       {"--mode", "4"},
       "GetInfo\\n",
       "orvik_peer: the agent takes the modes 2, 3, 5 and 6, not 4\n"},
      {"cipher 20",
       {"--mode", "5", "--cipher", "20"},
       "GetInfo\\n",
       "orvik_peer: the agent takes the ciphers 18 (Twofish) and 19 (AES), not 20\n"},
      {"a character Windows-1252 lacks",
       {},
       "TEST-FileExists\\n/tmp/\u03A9\\n",
       "orvik_peer: the request holds U+03A9" + lacks},
      {"a combining mark on a letter without that composed letter",
       {},
       "TEST-FileExists\\n/tmp/x\u0301\\n",
       "orvik_peer: the request holds U+0301" + lacks},
      {"a second mark after one that composes",
       {},
       "TEST-FileExists\\n/tmp/u\u0308\u0301\\n",
       "orvik_peer: the request holds U+0301" + lacks},
      {"Latin-1 bytes",
       {},
       "TEST-FileExists\\n/tmp/\xFC\\n",
       "orvik_peer: the request is not UTF-8 text (byte 23): give it as UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("peer-refusal");
    // Standard error into a file of its own: "sh" is $0, the file $1, the peer's command after.
    std::vector<std::string> argv = {"sh",
                                     "-c",
                                     "e=$1; shift; exec \"$@\" 2>\"$e\"",
                                     "sh",
                                     dir.File("err"),
                                     kPeer,
                                     "passive",
                                     "--port",
                                     port,
                                     "--timeout",
                                     "1000"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(c.request);
    test::ChildOptions options;
    options.Env["ORVIK_PEER_PASSWORD"] = "secret";
    options.MergeStderr = false;
    test::ChildProcess peer;
    ASSERT_TRUE(peer.Start(argv, options)) << peer.Error();
    const int status = peer.Wait(30s);
    EXPECT_TRUE(ExitedWith(status, 2)) << status << peer.Output();
    EXPECT_EQ(peer.Output(), "");
    EXPECT_EQ(test::FileContents(dir.File("err")), c.error);
    const int caller = ::accept(listener, nullptr, nullptr);
    EXPECT_LT(caller, 0) << "the client connected";
    if (caller >= 0) ::close(caller);
  }
  ::close(listener);
}

// The peer's server accepts the login of an active agent that stores the Windows-1252 text of
// the UTF-8 password it was given on its command line or in a file.
TEST(PasswordTool, ThePeersServerTakesTheWindows1252Text) {
  test::TempDir dir("peer-password");
  dir.Write("password", "Gr\u00FC\u00DFe\n");
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {{"--password", {"--password", "Gr\u00FC\u00DFe"}},
               {"--password-file", {"--password-file", dir.File("password")}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kPeer, "server", "--agent", "pw-agent"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    test::ChildProcess server;
    ASSERT_TRUE(server.Start(argv)) << server.Error();
    ASSERT_TRUE(server.WaitForOutput("\n", 30s)) << server.Output();
    const std::string listening = server.Output();
    ASSERT_EQ(listening.rfind("listening ", 0), 0u) << listening;
    test::AgentProcess agent;
    agent.WriteIni(
        test::ActiveIniText("pw-agent", std::stoi(listening.substr(10)), 0, "Gr\xFC\xDF\x65"));
    ASSERT_TRUE(agent.Start(test::ActiveAgentBinary())) << agent.Child().Error();
    EXPECT_TRUE(server.WaitForOutput("login ok agent=pw-agent", 60s))
        << server.Output() << agent.ReadLog();
    const int status = agent.Stop();
    EXPECT_TRUE(ExitedWith(status, 0)) << status << agent.Child().Output();
  }
}

// The wait status of a child; one that has not ended within 30 s is killed (the test fails).
int WaitForChild(pid_t pid) {
  int status = -1;
  EXPECT_TRUE(test::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000ms));
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return status;
}

// A stored form that cannot be written (a full disk, a closed standard output, a reader that
// went away) ends with 1 and the reason.
TEST(PasswordTool, AnOutputThatCannotBeWrittenEndsWithOne) {
  const std::string cannot = "cannot write the stored password to standard output: ";
  const struct {
    const char* name;
    std::string script;
    std::string reason;
  } cases[] = {{"a full disk", "exec \"$0\" 2>\"$1\" >/dev/full", "No space left on device"},
               {"a closed standard output", "exec \"$0\" 2>\"$1\" >&-", "Bad file descriptor"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TRun run = RunTool(c.script, "secret\n");
    EXPECT_TRUE(ExitedWith(run.Status, 1)) << run.Status;
    EXPECT_EQ(run.Err, cannot + c.reason + "\n");
  }

  // A pipe whose read end the test closed before the tool started, so that no process can
  // read from it when the tool writes: its write end is the tool's standard output, with no
  // shell between.
  SCOPED_TRACE("a pipe without a reader");
  test::TempDir dir("orvik-password");
  int out[2], in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], "secret\n", 7), 7);  // the whole line, then the end of the input
  ::close(in[1]);
  const int err = ::open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGPIPE as a shell leaves it, so that a tool that kept it would be ended by it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::execl(kTool.c_str(), kTool.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int fd : {in[0], out[1], err}) ::close(fd);
  const int status = WaitForChild(pid);
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  EXPECT_EQ(test::FileContents(dir.File("err")), cannot + "Broken pipe\n");
}

// Everything a program writes to a terminal, read from the terminal's master side.
struct TScreen {
  int Master = -1;
  std::string Text;

  // Reads until `text` stands in what was written from `from` on, or the time is up.
  bool ReadUntil(const std::string& text, size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (Text.find(text, from) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{Master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(Master, buf, sizeof buf);
      if (n <= 0) break;
      Text.append(buf, static_cast<size_t>(n));
    }
    return Text.find(text, from) != std::string::npos;
  }
};

// On a terminal the tool asks with echo off; an interrupt at the prompt ends it by that signal
// with the echo back on, as does a password typed to the end.
TEST(PasswordTool, ThePromptGivesTheTerminalItsEchoBack) {
  const struct {
    const char* name;
    std::string typed;
    bool interrupted;
  } cases[] = {{"an interrupt", "\x03", true}, {"a password", "Gr\u00FC\u00DFe\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A session of its own with the terminal as its controlling one, so that the interrupt
      // character reaches it; the signals as a shell in the foreground leaves them.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      ::close(master);
      ::close(slave);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
      ::execl(kTool.c_str(), kTool.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    TScreen screen{master, {}};
    EXPECT_TRUE(screen.ReadUntil("Password: ")) << screen.Text;
    termios t{};
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag & ECHO, 0u);
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    if (!c.interrupted) {
      EXPECT_TRUE(screen.ReadUntil(kStoredGruesse + "\r\n")) << screen.Text;
    }
    const int status = WaitForChild(pid);
    if (c.interrupted) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    } else {
      EXPECT_TRUE(ExitedWith(status, 0)) << status << screen.Text;
    }
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u) << screen.Text;
    EXPECT_EQ(screen.Text.find("Gr"), std::string::npos) << screen.Text;  // not echoed
    ::close(master);
    ::close(slave);
  }
}

// A stop at the prompt (^Z) under a shell that, as bash does, puts its own terminal settings
// back when the job stops and leaves them on "fg": the terminal echoes while the tool is stopped,
// and the password typed after "fg" is not shown.
TEST(PasswordTool, AStopAtThePromptKeepsThePasswordHidden) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // The "shell": a session with the terminal, the tool as its foreground job in a process
    // group of its own (a stop of an orphaned group would be discarded).
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::close(master);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTTOU, SIG_IGN);
    const pid_t job = ::fork();
    if (job < 0) ::_exit(120);
    if (job == 0) {
      ::setpgid(0, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      ::close(slave);
      for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTOU}) ::signal(sig, SIG_DFL);
      ::execl(kTool.c_str(), kTool.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(job, job);
    ::tcsetpgrp(slave, job);
    int status = 0;
    if (::waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) ::_exit(121);
    ::tcsetpgrp(slave, ::getpgrp());
    termios t{};
    ::tcgetattr(slave, &t);
    const std::string stopped = (t.c_lflag & ECHO) ? "[stopped, echo on]\r\n" : "[stopped]\r\n";
    (void)!::write(slave, stopped.data(), stopped.size());
    t.c_lflag |= ECHO;  // the shell's own settings
    ::tcsetattr(slave, TCSANOW, &t);
    ::tcsetpgrp(slave, job);  // "fg"
    ::kill(-job, SIGCONT);
    if (::waitpid(job, &status, 0) != job) ::_exit(122);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 123);
  }
  TScreen screen{master, {}};
  EXPECT_TRUE(screen.ReadUntil("Password: ")) << screen.Text;
  ASSERT_EQ(::write(master, "\x1a", 1), 1);  // ^Z
  EXPECT_TRUE(screen.ReadUntil("[stopped, echo on]")) << screen.Text;
  // Continued, the tool asks again once the echo is off.
  const size_t stop = screen.Text.find("[stopped");
  EXPECT_TRUE(screen.ReadUntil("Password: ", stop == std::string::npos ? 0 : stop)) << screen.Text;
  const std::string typed = "Gr\u00FC\u00DFe\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_TRUE(screen.ReadUntil(kStoredGruesse + "\r\n")) << screen.Text;
  const int status = WaitForChild(shell);
  EXPECT_TRUE(ExitedWith(status, 0)) << status << screen.Text;
  EXPECT_EQ(screen.Text.find("Gr"), std::string::npos) << screen.Text;  // not echoed
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u) << screen.Text;
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace orvik
