// The discovery commands of the agent link ("nmlansupdate", "nmaddlan", "nmeditlan",
// "nmdellan", ...) and the test workers' merge, on the process-wide discovery object.
#pragma once

#include <memory>
#include <string>

#include "core/handlers.h"
#include "discovery/discovery_data.h"

namespace orvik {

// The process-wide discovery object (created on first use, kept for the whole run).
std::shared_ptr<TNetworkDiscovery> NetworkDiscovery();

class TDiscoveryCommands : public TDiscoveryRequests {
 public:
  explicit TDiscoveryCommands(std::shared_ptr<TNetworkDiscovery> data);

  TNetworkDiscovery& Data() { return *FData; }

  int LanCount() override;
  void StartDiscovery() override;
  void LansUpdateRequest(std::string& reply, const std::string& params, std::string& memo,
                         std::string& log, bool& startFlag) override;
  void AddLanRequest(std::string& reply, const std::string& params, std::string& memo,
                     std::string& log, double& lansTime) override;
  void EditLanRequest(std::string& reply, const std::string& params, std::string& memo,
                      std::string& log, double& lansTime) override;
  void DelLanRequest(std::string& reply, const std::string& params, std::string& memo,
                     std::string& log, double& lansTime) override;
  void SetHostIP4(const TTestHostRec& host, bool& moved, bool& changed,
                  std::string& hostResult) override;

 private:
  std::shared_ptr<TNetworkDiscovery> FData;
};

// Installs TDiscoveryCommands on NetworkDiscovery() with SetDiscovery and takes the stream key
// from the settings.
void RegisterDiscoveryHandlers();

}  // namespace orvik
