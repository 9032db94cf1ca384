#include "support/peer_daemon.h"

#include <sys/socket.h>

#include <sstream>
#include <vector>

#include "support/proc.h"

namespace orvik::test {

namespace {

std::unique_ptr<TempDir> DaemonFolder(const std::string& script) {
  return std::make_unique<TempDir>("orvik-" + script, Reach::EveryUser, 0755);
}

}  // namespace

PeerDaemon::PeerDaemon(const std::string& script) : PeerDaemon(script, SOCK_DGRAM) {}

PeerDaemon::PeerDaemon(const std::string& script, int sockType, const std::string& extraArg)
    : script_(std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/" + script),
      dir_(DaemonFolder(script)) {
  // The port is free when it is picked, but on a busy machine another socket may take it before
  // the daemon binds it (a daemon that serves UDP and TCP needs it free for both): a failed start
  // is tried again on another port, in a clean folder.
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    if (attempt > 0) {
      Stop();
      dir_ = DaemonFolder(script);
    }
    port_ = static_cast<std::uint16_t>(FreeLoopbackPort(sockType));
    std::vector<std::string> start = {script_, "start", Dir(), std::to_string(port_)};
    std::istringstream extra(extraArg);
    for (std::string word; extra >> word;) start.push_back(word);
    started_ = RunCommand(start) == 0;
  }
}

void PeerDaemon::Stop() {
  if (RunCommand({script_, "stop", Dir()}) != 0) {
    // Nothing was running (it never started).
  }
}

PeerDaemon::~PeerDaemon() { Stop(); }

}  // namespace orvik::test
