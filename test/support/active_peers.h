// The fake Vireon server and Orvik Manager an active agent under test logs in to, and the
// orvik.ini that points the agent at them (short reconnect and idle times, both logs on).
#pragma once

#include <memory>
#include <string>

#include "core/settings.h"
#include "peer/peer_server.h"

namespace orvik::test {

struct ActivePeers {
  ActivePeers(const std::string& agentName, const std::string& password) {
    peer::PeerServerOptions s;
    s.password = password;
    s.agentName = agentName;
    server = std::make_unique<peer::PeerServer>(s);
    peer::PeerServerOptions m = s;
    m.manager = true;
    manager = std::make_unique<peer::PeerServer>(m);
  }
  std::unique_ptr<peer::PeerServer> server, manager;
};

// managerPort 0 leaves full access off; an empty password writes no "Data2". The links' time-out
// leaves room for a login on a loaded machine (the peer's key derivation under the sanitizers).
inline std::string ActiveIniText(const std::string& agentName, int port, int managerPort,
                                 const std::string& password) {
  std::string text = "[Active_Basic]\r\nvrHost=127.0.0.1\r\nagentName=" + agentName +
                     "\r\nPort=" + std::to_string(port) + "\r\nTimeout=10000\r\n";
  if (managerPort != 0) {
    text += "FullAccess=1\r\nManagerHost=127.0.0.1\r\nManagerPort=" + std::to_string(managerPort) +
            "\r\n";
  }
  if (!password.empty()) {
    text += "Data2=" + EncipherStoredPassword(password, kDefaultPasswordKeyText) + "\r\n";
  }
  return text +
         "[SpecTimeouts]\r\nVRErrorReconnect=1\r\nIOErrorReconnect=1\r\nIdleCmdInterval=1\r\n"
         "[Active_Logging]\r\nLogSuccess=1\r\nLogFails=1\r\n";
}

}  // namespace orvik::test
