// The discovery scheduler: asks the server for the next LAN while idle, runs the scan the server
// requests with a pool of host-scan threads sharing the LAN's addresses, and reports the scan's
// statistics. One LAN is scanned at a time.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/ad_directory.h"
#include "discovery/discovery_data.h"
#include "discovery/host_scan.h"
#include "discovery/scan_pool.h"

namespace orvik {

class TDiscoveryThread : public THostScanOwner {
 public:
  TDiscoveryThread(std::shared_ptr<TNetworkDiscovery> data, std::shared_ptr<THostProbes> probes,
                   std::shared_ptr<TDirectoryTables> directory, TDiscoveryTimers timers = {});
  // Stops the scan, waits for the host threads and the thread itself.
  ~TDiscoveryThread() override;
  TDiscoveryThread(const TDiscoveryThread&) = delete;
  TDiscoveryThread& operator=(const TDiscoveryThread&) = delete;

  bool DiscoveryStarted();
  // Switches discovery on; the first call starts the thread.
  void StartDiscovery();
  // Switches discovery off and returns at once: no further address is handed out, and each host
  // thread drops the host it is probing and ends by itself. The scheduler thread waits for them
  // before it reports the scan, so a new scan never starts beside the old threads.
  void StopDiscovery();
  // Requests a scan of the active LAN with that identifier (ignored while one is pending).
  void ScanLAN(std::int32_t id);
  // Ends the thread and its host threads (program end).
  void Terminate();

  // The next address for host thread threadIdx (from 1); false when the range is done or
  // discovery stopped.
  bool GetNextIP(int threadIdx, std::uint32_t& ip);

  TDirectoryTables& Directory() { return *FDirectory; }
  std::string LastError();

  // THostScanOwner
  bool ScanAborted() override;
  TSnmpAccRec GetLastAcceptedSNMP() override;
  void SetLastAcceptedSNMP(const TSnmpAccRec& acc) override;
  std::vector<TSnmpAccRec> PreparedSnmpAccounts() override;
  bool GetHostInfoAD(const std::string& name, std::string& os) override;

  // Fired (serialised with the host and LAN events) when an idle agent wants a LAN to scan.
  void SetNextLANEvent(std::function<void(std::int32_t lanId)> event);
  // Receives the texts of failed rounds and directory errors (default: the failure log).
  void SetLogErrEvent(std::function<void(const std::string& text)> event);

 private:
  void Execute();
  // One round after the idle wait; false when the thread is to end.
  bool Round();
  bool Wait(std::chrono::milliseconds ms);
  void StartHostThreads();
  void WaitHostThreads();
  void HostLoop(int threadIdx, TScanLANParams lan, std::uint32_t ip, std::uint32_t localIP);
  bool NextIPLocked(std::uint32_t& ip);
  void LoadSnmpAccounts(std::int32_t lanAccID);
  void Fire(const std::function<void()>& event);
  void Report(const std::string& text);

  std::shared_ptr<TNetworkDiscovery> FData;
  std::shared_ptr<THostProbes> FProbes;
  std::shared_ptr<TDirectoryTables> FDirectory;
  TDiscoveryTimers FTimers;

  std::mutex FLock;  // the fields below up to FPool
  std::condition_variable FWake;
  bool FStarted = false;
  bool FTerminated = false;
  bool FStartScan = false;
  TScanLanArray FLAN;
  int FLanIdx = -1;
  std::uint64_t FLastIP = 0;
  std::uint32_t FHighIP = 0;
  int FThreadsCnt = 0;
  int FActiveThreads = 0;
  std::array<std::thread, kMaxHostThreads> FPool;
  std::thread FThread;

  std::mutex FSnmpLock;
  std::vector<TSnmpAccRec> FSnmpAccounts;
  std::vector<bool> FKeysDone;
  TSnmpAccRec FLastAcceptedSNMP;

  std::mutex FEventLock;  // events never run at the same time
  std::function<void(std::int32_t lanId)> FNextLANEvent;
  std::mutex FErrorLock;
  std::string FLastError;
  std::function<void(const std::string& text)> FLogErrEvent;
};

}  // namespace orvik

namespace orvik {
// Held while the agent's SNMP accounts list is replaced or read for a scan.
std::mutex& DiscoveryAccountsLock();
}  // namespace orvik
