// ctrprobe: reads one performance counter and prints one result line,
// "scriptres:ok:<value>" or "scriptres:bad:<text>".
//
//   ctrprobe <counter path> [-n <readings>] [-i <interval ms>] [<user>]
//
// With a user the password is read from the first line of standard input, so that it never
// shows in a process list. Counters of other machines cannot be read here; the account is
// accepted for callers that pass one.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_errors.h"
#include "platform/perf_counters.h"

namespace {

int Bad(const std::string& text) {
  std::printf("scriptres:bad:%s\n", text.c_str());
  return 1;
}

std::string StatusText(uint32_t status) {
  auto text = orvik::platform::ModuleMessageText(orvik::platform::PerfCounterModule(), status);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", status);
  return text ? *text : std::string("counter status ") + code;
}

bool Number(const std::string& text, int& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string path, user;
  int readings = 1, intervalMs = 1000;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-n" || args[i] == "-i") && i + 1 < args.size()) {
      int& target = args[i] == "-n" ? readings : intervalMs;
      if (!Number(args[++i], target)) return Bad("invalid number " + args[i]);
    } else if (path.empty()) {
      path = args[i];
    } else if (user.empty()) {
      user = args[i];
    } else {
      return Bad("unexpected argument " + args[i]);
    }
  }
  if (path.empty()) return Bad("usage: ctrprobe <counter path> [-n readings] [-i ms] [user]");
  if (!user.empty()) {
    std::string password;
    std::getline(std::cin, password);  // accepted; this system reads only its own counters
  }
  if (readings < 1) readings = 1;

  orvik::platform::TPerfQuery query;
  if (uint32_t status = query.AddCounter(path); status != 0) return Bad(StatusText(status));
  if (uint32_t status = query.Collect(); status != 0) return Bad(StatusText(status));
  double value = 0;
  for (int n = 0; n < readings; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    if (uint32_t status = query.Collect(); status != 0) return Bad(StatusText(status));
    if (uint32_t status = query.FormattedDouble(value); status != 0) {
      return Bad(StatusText(status));
    }
  }
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return Bad("value out of range");
  std::printf("scriptres:ok:%.*s\n", static_cast<int>(end - text), text);
  return 0;
}
