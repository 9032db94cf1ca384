#include "support/peer_daemon.h"

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "support/proc.h"

namespace orvik::test {

PeerDaemon::PeerDaemon(const std::string& script) : PeerDaemon(script, SOCK_DGRAM) {}

PeerDaemon::PeerDaemon(const std::string& script, int sockType, const std::string& extraArg)
    : script_(std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/" + script) {
  std::string tmpl = "/tmp/orvik-" + script + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  // The port is free when it is picked, but on a busy machine another socket may take it before
  // the daemon binds it (a daemon that serves UDP and TCP needs it free for both): a failed start
  // is tried again on another port, in a clean folder.
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    if (attempt > 0) {
      Stop();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      std::filesystem::create_directory(dir_, ec);
    }
    port_ = static_cast<std::uint16_t>(FreeLoopbackPort(sockType));
    std::vector<std::string> start = {script_, "start", dir_, std::to_string(port_)};
    std::istringstream extra(extraArg);
    for (std::string word; extra >> word;) start.push_back(word);
    started_ = RunCommand(start) == 0;
  }
}

void PeerDaemon::Stop() {
  if (RunCommand({script_, "stop", dir_}) != 0) {
    // Nothing was running (it never started).
  }
}

PeerDaemon::~PeerDaemon() {
  if (dir_.empty()) return;
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace orvik::test
