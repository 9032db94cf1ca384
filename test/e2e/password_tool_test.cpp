// orvik_password, the helper that makes the stored form of the agent password: what it prints
// for a line of UTF-8 text, how it ends when the line or its output cannot be used, and the
// terminal it leaves behind when its prompt is interrupted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

const std::string kTool = std::string(ORVIK_BIN_DIR) + "/orvik_password";

// The test peer's stored form of these bytes, with its line end.
std::string PeerStoredForm(const std::string& bytes) {
  test::ChildProcess peer;
  EXPECT_TRUE(peer.Start({std::string(ORVIK_BIN_DIR) + "/orvik_peer", "encipher-password", "-"}));
  EXPECT_TRUE(peer.WriteInput(bytes + "\n"));
  EXPECT_EQ(peer.Wait(30s), 0) << peer.Output();
  return peer.Output();
}

struct TRun {
  int Status = -1;
  std::string Out;  // standard output, as far as it reached the test
  std::string Err;  // standard error
};

// Runs the tool through `sh -c script` (the tool is "$0", a file for its standard error "$1")
// with `input` on its standard input.
TRun RunTool(const std::string& script, const std::string& input) {
  test::TempDir dir("orvik-password");
  test::ChildOptions options;
  options.MergeStderr = false;
  test::ChildProcess tool;
  TRun run;
  EXPECT_TRUE(tool.Start({"sh", "-c", script, kTool, dir.File("err")}, options));
  EXPECT_TRUE(tool.WriteInput(input));
  run.Status = tool.Wait(30s);
  run.Out = tool.Output();
  run.Err = test::FileContents(dir.File("err"));
  return run;
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The line is UTF-8; the stored form is that of its Windows-1252 text (as the test peer makes it
// from those bytes), and a line that has no such text ends with 1, a reason and no output.
TEST(PasswordTool, StoresTheWindows1252TextOfAUtf8Line) {
  const std::string lacks =
      ", a character Windows-1252 lacks; the stored password is Windows-1252 text, so use only "
      "characters of that code page\n";
  const struct {
    const char* name;
    std::string line;
    std::string ansi;  // the bytes stored; empty: refused with `error`
    std::string error;
  } cases[] = {
      {"Latin-1 letters", "Gr\u00FC\u00DFe", "Gr\xFC\xDF\x65", ""},
      {"letters of 80-9F", "\u20AC 100 \u0178 \u0160", "\x80 100 \x9F \x8A", ""},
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
    if (c.ansi.empty()) {
      EXPECT_TRUE(ExitedWith(run.Status, 1)) << run.Status;
      EXPECT_EQ(run.Out, "");
      EXPECT_EQ(run.Err, c.error);
    } else {
      EXPECT_TRUE(ExitedWith(run.Status, 0)) << run.Status << run.Err;
      EXPECT_EQ(run.Out, PeerStoredForm(c.ansi));
      EXPECT_NE(run.Out, PeerStoredForm(c.line));
      EXPECT_EQ(run.Err, "");
    }
  }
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

  // A pipe whose reader has closed its end before the tool writes: the reader says "closed" once
  // it has, and only then does the tool get its line.
  SCOPED_TRACE("a broken pipe");
  test::TempDir dir("orvik-password");
  test::ChildProcess pipeline;
  ASSERT_TRUE(pipeline.Start(
      {"sh", "-c", "{ \"$0\" 2>\"$1\"; echo \"exit $?\" >\"$2\"; } | { exec 0<&-; echo closed; }",
       kTool, dir.File("err"), dir.File("status")}));
  ASSERT_TRUE(pipeline.WaitForOutput("closed\n", 30s)) << pipeline.Output();
  ASSERT_TRUE(pipeline.WriteInput("secret\n"));
  EXPECT_EQ(pipeline.Wait(30s), 0) << pipeline.Output();
  EXPECT_EQ(test::FileContents(dir.File("status")), "exit 1\n");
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
      std::string stored = PeerStoredForm("Gr\xFC\xDF\x65");
      stored.pop_back();
      EXPECT_TRUE(screen.ReadUntil(stored + "\r\n")) << screen.Text;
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
  std::string stored = PeerStoredForm("Gr\xFC\xDF\x65");
  stored.pop_back();
  EXPECT_TRUE(screen.ReadUntil(stored + "\r\n")) << screen.Text;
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
