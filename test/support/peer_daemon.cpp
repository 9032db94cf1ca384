#include "support/peer_daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/proc.h"

namespace orvik::test {

namespace fs = std::filesystem;

std::string DaemonDirParent() {
  std::error_code ec;
  const fs::path tmp = fs::weakly_canonical(fs::temp_directory_path(ec), ec);
  if (ec || tmp.empty()) return "/tmp";
  for (fs::path p = tmp;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) {
      return "/tmp";
    }
    if (p == p.root_path()) break;
  }
  return tmp.string();
}

DaemonDir::DaemonDir(const std::string& prefix) {
  std::string tmpl = DaemonDirParent() + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
  std::error_code ec;
  fs::permissions(path_, fs::perms(0755), ec);
}

DaemonDir::~DaemonDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void DaemonDir::Clear() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path_, ec)) fs::remove_all(entry.path(), ec);
}

PeerDaemon::PeerDaemon(const std::string& script) : PeerDaemon(script, SOCK_DGRAM) {}

PeerDaemon::PeerDaemon(const std::string& script, int sockType, const std::string& extraArg)
    : script_(std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/" + script),
      dir_(std::make_unique<DaemonDir>("orvik-" + script)) {
  // The port is free when it is picked, but on a busy machine another socket may take it before
  // the daemon binds it (a daemon that serves UDP and TCP needs it free for both): a failed start
  // is tried again on another port, in a clean folder.
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    if (attempt > 0) {
      Stop();
      dir_->Clear();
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
