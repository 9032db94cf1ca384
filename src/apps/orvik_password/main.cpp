// orvik_password: prints the stored form of an agent password, the value of "Data2=" in
// orvik.ini.
//
//   orvik_password            reads the password from the first line of standard input
//
// The password never appears on the command line, so no process list shows it. From a terminal
// it asks for the password without echoing it, and gives the terminal its echo back also when
// the prompt is interrupted or stopped (taking it again, and asking anew, when continued). The
// line is UTF-8 text; the stored password is Windows-1252 text, as the agents and the
// configuration program keep it, so the line is converted before it is enciphered. Ends with 1
// and a reason on standard error, and nothing on standard output, when no password was read,
// when the line is not UTF-8 or holds a character Windows-1252 lacks, and when the stored form
// cannot be written.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "core/settings.h"
#include "platform/codepage.h"

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
termios gSavedTerminal{};

// An interrupt (or a hang-up or termination) at the prompt: the terminal gets its echo back and
// the program then ends by the same signal, as it would have without the handler.
extern "C" void RestoreTerminalAndEnd(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  (void)!::write(STDERR_FILENO, "\n", 1);
  // The handler was installed with SA_RESETHAND: the signal, blocked until the handler returns,
  // then takes its default action.
  ::raise(sig);
}

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal's settings with echo off, and the stop handler, for the stop handler to put back
// when the program is continued.
termios gQuietTerminal{};
struct sigaction gStopAction = {};

// A stop at the prompt (^Z): the terminal gets its echo back while the program is stopped, and
// loses it again, with the prompt shown anew, when it is continued. A shell puts its own
// settings back when a job stops and does not give the job its own on "fg", so without this the
// password typed after "fg" would be shown.
extern "C" void RestoreTerminalAndStop(int) {
  const int saved = errno;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  ::signal(SIGTSTP, SIG_DFL);
  // The signal is blocked while its handler runs: unblocked, it stops the program here.
  ::raise(SIGTSTP);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  // Continued.
  ::sigaction(SIGTSTP, &gStopAction, nullptr);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gQuietTerminal);
  (void)!::write(STDERR_FILENO, "Password: ", 10);
  errno = saved;
}

// Reads one line from standard input; on a terminal, after a prompt and with echo off.
bool ReadPassword(std::string& password) {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  struct sigaction before[std::size(kEndSignals)] = {};
  struct sigaction stopBefore = {};
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : kEndSignals) sigaddset(&handled, sig);
  sigaddset(&handled, SIGTSTP);
  if (terminal) {
    gSavedTerminal = saved;
    gQuietTerminal = saved;
    gQuietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    struct sigaction restore = {};
    restore.sa_handler = RestoreTerminalAndEnd;
    restore.sa_flags = SA_RESETHAND;
    restore.sa_mask = handled;
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
      ::sigaction(kEndSignals[i], &restore, &before[i]);
      // A signal the caller ignores (a job started in the background) stays ignored.
      if (before[i].sa_handler == SIG_IGN) ::sigaction(kEndSignals[i], &before[i], nullptr);
    }
    gStopAction.sa_handler = RestoreTerminalAndStop;
    gStopAction.sa_flags = SA_RESTART;  // the read of the line goes on after the stop
    gStopAction.sa_mask = handled;
    ::sigaction(SIGTSTP, &gStopAction, &stopBefore);
    if (stopBefore.sa_handler == SIG_IGN) ::sigaction(SIGTSTP, &stopBefore, nullptr);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gQuietTerminal);
    std::cerr << "Password: " << std::flush;
  }
  const bool read = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    // With the signals held, so that a stop in between cannot turn the echo off again.
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, &handled, &mask);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    for (size_t i = 0; i < std::size(kEndSignals); ++i) {
      ::sigaction(kEndSignals[i], &before[i], nullptr);
    }
    ::sigaction(SIGTSTP, &stopBefore, nullptr);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    std::cerr << std::endl;
  }
  // A line of a file saved with CR LF line ends.
  if (read && !password.empty() && password.back() == '\r') password.pop_back();
  return read;
}

// "U+4E2D" for a code point.
std::string CodePointName(char32_t c) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
  return name;
}

// The UTF-8 line as Windows-1252 text, character by character: a character the code page lacks
// is an error, never a "?" or a dropped mark, since the stored password must be the one typed.
bool ToWindows1252(const std::string& utf8, std::string& ansi, std::string& error) {
  using namespace orvik::platform;
  const std::u16string wide = Utf8Decode(utf8);
  // The decoder is strict: only valid UTF-8 comes back unchanged through it.
  const std::string again = Utf8Encode(wide);
  if (again != utf8) {
    size_t at = 0;
    while (at < again.size() && at < utf8.size() && again[at] == utf8[at]) ++at;
    error = "the password is not UTF-8 text (byte " + std::to_string(at + 1) +
            " of the line): give it as UTF-8";
    return false;
  }
  ansi.clear();
  for (size_t i = 0; i < wide.size();) {
    size_t units = 1;
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      units = 2;
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
    }
    const std::u16string_view one(wide.data() + i, units);
    std::string byte;
    std::u16string back;
    if (!WideToCodePage(one, kCodePageAnsi, byte) || byte.size() != 1 ||
        !CodePageToWide(byte, kCodePageAnsi, back) || back != one) {
      // The character itself is shown too where it is visible on its own.
      const bool visible = c >= 0xA0 && !(c >= 0x0300 && c <= 0x036F);
      const std::string name = CodePointName(c);
      const std::string shown = visible ? "\"" + Utf8Encode(one) + "\" (" + name + ")" : name;
      error = "the password holds " + shown +
              ", a character Windows-1252 lacks; the stored password is Windows-1252 text, so "
              "use only characters of that code page";
      return false;
    }
    ansi += byte;
    i += units;
  }
  return true;
}

// Writes the whole line to standard output; false with errno set when it cannot be written.
bool WriteOutput(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A file system that reports a failed write only at the close (NFS) is heard here.
  return ::close(STDOUT_FILENO) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    std::cerr << "usage: " << argv[0]
              << " < file whose first line is the password\n"
                 "prints the stored form of the agent password, the value of \"Data2=\" in "
                 "orvik.ini\n";
    return 2;
  }
  // A reader that went away is a write error like any other, not a silent end.
  ::signal(SIGPIPE, SIG_IGN);
  std::string password;
  if (!ReadPassword(password) || password.empty()) {
    std::cerr << "no password was read: give it as the first line of standard input\n";
    return 1;
  }
  std::string ansi, error;
  if (!ToWindows1252(password, ansi, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  const std::string stored =
      orvik::EncipherStoredPassword(ansi, orvik::StoredPasswordKeys().Password);
  if (!WriteOutput(stored + "\n")) {
    std::cerr << "cannot write the stored password to standard output: " << std::strerror(errno)
              << "\n";
    return 1;
  }
  return 0;
}
