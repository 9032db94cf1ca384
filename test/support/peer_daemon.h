// A real daemon on a free loopback port (UDP unless told) with a private folder of its own, started and
// stopped (by its pid file) through its script in scripts/peers/ ("snmpd", "snmptrapd").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvik::test {

// A temporary folder for a daemon, which may run under an account of its own (postgres, mysql,
// openldap, nobody, ...) that must pass through every folder above it: under TMPDIR when every
// user may pass through TMPDIR and each folder above it, else under /tmp (a TMPDIR of mode
// 0700, as some logins get, stays closed to those accounts whatever the folder's own mode).
// Mode 0755; removed with its contents on destruction. Throws std::runtime_error when it cannot
// be made.
class DaemonDir {
 public:
  explicit DaemonDir(const std::string& prefix);
  ~DaemonDir();
  DaemonDir(const DaemonDir&) = delete;
  DaemonDir& operator=(const DaemonDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path of a name inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Removes everything inside the folder.
  void Clear() const;

 private:
  std::string path_;
};

// The folder DaemonDir makes its folders in.
std::string DaemonDirParent();

class PeerDaemon {
 public:
  explicit PeerDaemon(const std::string& script);  // starts it
  // As above on a free port of the socket type (SOCK_STREAM for a TCP service); extraArg, when
  // not empty, follows the port on the script's start line.
  PeerDaemon(const std::string& script, int sockType, const std::string& extraArg = "");
  ~PeerDaemon();                                   // stops it and removes its folder
  PeerDaemon(const PeerDaemon&) = delete;
  PeerDaemon& operator=(const PeerDaemon&) = delete;

  bool Started() const { return started_; }
  const std::string& Dir() const { return dir_->Path(); }
  std::uint16_t Port() const { return port_; }

 private:
  void Stop();

  std::string script_;
  std::unique_ptr<DaemonDir> dir_;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

}  // namespace orvik::test
