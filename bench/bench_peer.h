// What the benchmarks that drive a real daemon share: the source tree (for the peer scripts),
// a free loopback port, a temporary folder and a daemon started by its peer script for the whole
// program.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/upgrade.h"

namespace orvik::bench {

// The source tree, from this file's own path.
inline std::string SourceDir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/bench/"));
}

// The IPv4 loopback address with a port (0: any).
inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A loopback port nothing listens on at the moment (SOCK_STREAM or SOCK_DGRAM).
inline int FreeLoopbackPort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = LoopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A free loopback TCP port in 20000-31999, for daemons that take no port above 32767
// (zabbix_agentd); 0 when none is found.
inline int FreeLowLoopbackPort() {
  static unsigned next = 20000 + static_cast<unsigned>(::getpid()) % 10000;
  for (int tries = 0; tries < 2000; ++tries) {
    const int port = static_cast<int>(20000 + (next++ % 12000));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// A temporary folder /tmp/<stem>-XXXXXX, removed with all it holds at the end.
class TTempFolder {
 public:
  explicit TTempFolder(const std::string& stem) : path_("/tmp/" + stem + "-XXXXXX") {
    if (::mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A daemon started by scripts/peers/<script> ("start DIR PORT [extra]") on a free loopback port
// of the socket type, in a temporary folder of its own; stopped and its folder removed at the
// end. env is put in front of the command ("NAME=value ") for the script's environment.
class PeerRun {
 public:
  PeerRun(const std::string& script, int type, const std::string& extra = "",
          const std::string& env = "")
      : script_(ShellQuote(SourceDir() + "/scripts/peers/" + script)),
        dir_("orvik-bench-" + script),
        port_(FreeLoopbackPort(type)) {
    const std::string cmd = env + script_ + " start " + dir_.Path() + " " + std::to_string(port_) +
                            (extra.empty() ? "" : " " + extra);
    started_ = std::system(cmd.c_str()) == 0;
  }
  ~PeerRun() {
    if (started_) {
      [[maybe_unused]] const int rc = std::system((script_ + " stop " + dir_.Path()).c_str());
    }
  }
  PeerRun(const PeerRun&) = delete;
  PeerRun& operator=(const PeerRun&) = delete;

  bool Started() const { return started_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  std::string script_;  // as a shell word
  TTempFolder dir_;
  int port_;
  bool started_ = false;
};

}  // namespace orvik::bench
