// The scan commands of the agent link ("nmescanlan", "nmscanon", "nmscanoff", "nmsubnets") on
// the process-wide discovery scheduler, and the relays of the discovery messages to the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "discovery/discovery_handlers.h"
#include "discovery/discovery_thread.h"

namespace orvik {

// Joins the scheduler to the data object's start and stop on construction.
class TDiscoveryScanCommands : public TDiscoveryCommands {
 public:
  TDiscoveryScanCommands(std::shared_ptr<TNetworkDiscovery> data,
                         std::shared_ptr<TDiscoveryThread> thread);

  void SubnetsRequest(std::string& reply, bool enabled) override;
  void ScanLanRequest(std::string& reply, const std::string& params, std::string& memo,
                      std::string& log) override;
  void ScanOnRequest(std::string& reply, const std::string& params, std::string& memo,
                     std::string& log) override;
  void ScanOffRequest(std::string& reply, const std::string& params, std::string& memo,
                      std::string& log) override;

 private:
  std::shared_ptr<TDiscoveryThread> FThread;
};

// Loads an SNMP accounts stream (no key) into the agent's accounts list; an empty text loads
// nothing. Raises the loader's errors.
void LoadSnmpAccountsFromStream(const std::string& bytes);

// Where the discovery messages go: the host result (with the record's change time and now),
// the LAN status (with the scan's seconds and threads), and the request for the next LAN.
struct TDiscoveryRelays {
  std::function<void(const std::string& message, double changed, double now)> HostResult;
  std::function<void(const std::string& message, std::int32_t testTime, std::int32_t threads)>
      LanScanned;
  std::function<void(std::int32_t lanId)> NextLan;
};
void SetDiscoveryRelays(TDiscoveryRelays relays);

// The scheduler of NetworkDiscovery(), created on first use.
std::shared_ptr<TDiscoveryThread> DiscoveryThread();
// Installs the scan commands (over the LAN commands) on NetworkDiscovery() and its scheduler.
void InstallDiscoveryScans();
// Program end: stops the host threads and the scheduler.
void StopDiscoveryScans();

}  // namespace orvik
