// orvik_password: prints the stored form of an agent password, the value of "Data2=" in
// orvik.ini.
//
//   orvik_password            reads the password from the first line of standard input
//
// The password never appears on the command line, so no process list shows it. From a terminal
// it asks for the password without echoing it. Ends with 1 and a reason on standard error when
// no password was read.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "core/settings.h"

namespace {

// Reads one line from standard input; on a terminal, after a prompt and with echo off.
bool ReadPassword(std::string& password) {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  const bool read = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << std::endl;
  }
  // A line of a file saved with CR LF line ends.
  if (read && !password.empty() && password.back() == '\r') password.pop_back();
  return read;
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
  std::string password;
  if (!ReadPassword(password) || password.empty()) {
    std::cerr << "no password was read: give it as the first line of standard input\n";
    return 1;
  }
  std::cout << orvik::EncipherStoredPassword(password, orvik::StoredPasswordKeys().Password)
            << std::endl;
  return 0;
}
