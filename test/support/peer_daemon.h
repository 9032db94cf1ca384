// A real daemon on a free loopback port (UDP unless told) with a private folder of its own, started and
// stopped (by its pid file) through its script in scripts/peers/ ("snmpd", "snmptrapd").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/proc.h"

namespace orvik::test {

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
  // Every user may reach it: a daemon may run under an account of its own (postgres, mysql,
  // openldap, nobody, ...).
  std::unique_ptr<TempDir> dir_;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

}  // namespace orvik::test
