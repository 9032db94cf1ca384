#include "discovery/discovery_thread.h"

#include <arpa/inet.h>

#include <cmath>
#include <exception>

#include "common/name_resolution.h"
#include "core/agent_log.h"
#include "core/status_record.h"
#include "discovery/snmp_discovery.h"

namespace orvik {

std::mutex& DiscoveryAccountsLock() {
  static std::mutex lock;
  return lock;
}

TDiscoveryThread::TDiscoveryThread(std::shared_ptr<TNetworkDiscovery> data,
                                   std::shared_ptr<THostProbes> probes,
                                   std::shared_ptr<TDirectoryTables> directory,
                                   TDiscoveryTimers timers)
    : FData(std::move(data)),
      FProbes(std::move(probes)),
      FDirectory(std::move(directory)),
      FTimers(timers) {
  FLastAcceptedSNMP.SnmpVer = 99;
  FLogErrEvent = [](const std::string& text) { WriteAgentLog("Discovery", text, 0); };
  FDirectory->SetLog([this](const std::string& text) { Report(text); });
}

TDiscoveryThread::~TDiscoveryThread() {
  Terminate();
  FDirectory->SetLog(nullptr);
}

bool TDiscoveryThread::DiscoveryStarted() {
  std::lock_guard<std::mutex> g(FLock);
  return FStarted;
}

void TDiscoveryThread::StartDiscovery() {
  std::lock_guard<std::mutex> g(FLock);
  if (FTerminated) return;
  FStarted = true;
  if (!FThread.joinable()) FThread = std::thread(&TDiscoveryThread::Execute, this);
}

void TDiscoveryThread::StopDiscovery() {
  std::lock_guard<std::mutex> g(FLock);
  FStarted = false;
  FWake.notify_all();
}

void TDiscoveryThread::Terminate() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FTerminated = true;
    FStarted = false;
    FWake.notify_all();
  }
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
  WaitHostThreads();
}

void TDiscoveryThread::ScanLAN(std::int32_t id) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FStartScan) return;
  }
  // The copy is taken before the scheduler lock: the discovery lock is never taken inside it.
  TScanLanArray lans;
  if (id != -1) lans = FData->GetNetworks(-2, true);
  std::lock_guard<std::mutex> g(FLock);
  if (FStartScan) return;
  FData->SetCurrLanID(id);
  if (id == -1) return;
  FLAN = std::move(lans);
  for (std::size_t i = 0; i < FLAN.size(); ++i) {
    if (FLAN[i].Params.ID == id) {
      FLanIdx = static_cast<int>(i);
      FStartScan = true;
      return;
    }
  }
}

bool TDiscoveryThread::Wait(std::chrono::milliseconds ms) {
  std::unique_lock<std::mutex> g(FLock);
  FWake.wait_for(g, ms, [this] { return FTerminated; });
  return !FTerminated;
}

void TDiscoveryThread::Execute() {
  for (;;) {
    if (!Wait(FTimers.Idle)) return;
    if (!DiscoveryStarted()) continue;
    try {
      if (!Round()) return;
    } catch (const std::exception& e) {
      Report(e.what());
      if (!Wait(FTimers.ErrorPause)) return;
    }
  }
}

bool TDiscoveryThread::Round() {
  bool startScan = false;
  bool noLan = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    startScan = FStartScan;
    noLan = FLAN.empty();
  }
  if (!startScan) {
    if (!Wait(FTimers.AskNext)) return false;
    if (DiscoveryStarted() && FData->LanCount() > 0) {
      const std::int32_t id = FData->CurrLanID();
      Fire([&] {
        if (FNextLANEvent) FNextLANEvent(id);
      });
    }
    return true;
  }
  if (noLan) return Wait(FTimers.NoLan);

  FDirectory->Update();
  std::int32_t lanAccID = -1;
  {
    std::lock_guard<std::mutex> g(FLock);
    FLAN[static_cast<std::size_t>(FLanIdx)].Info.Started = linkutil::NowDateTime();
    lanAccID = FLAN[static_cast<std::size_t>(FLanIdx)].Params.snmpAccID;
  }
  LoadSnmpAccounts(lanAccID);
  StartHostThreads();
  WaitHostThreads();

  std::int32_t id = 0;
  TScanInfo info;
  {
    std::lock_guard<std::mutex> g(FLock);
    TScanLan& lan = FLAN[static_cast<std::size_t>(FLanIdx)];
    if (FStarted) {
      lan.Info.Finished = linkutil::NowDateTime();
      const double seconds = std::nearbyint((lan.Info.Finished - lan.Info.Started) * 86400.0);
      lan.Info.TestTime = seconds < 0 ? 0 : static_cast<std::int32_t>(seconds);
    }
    if (FTerminated) return false;
    id = lan.Params.ID;
    info = lan.Info;
    FStartScan = false;
  }
  // A LAN removed during its scan keeps no statistics and gets no report.
  if (!FData->SetLanInfo(id, info)) return true;
  Fire([&] {
    if (FData->ScanLanEvent) FData->ScanLanEvent(id, info);
  });
  return true;
}

bool TDiscoveryThread::NextIPLocked(std::uint32_t& ip) {
  ++FLastIP;
  if (!FStarted || FTerminated || FLastIP > FHighIP) return false;
  ip = static_cast<std::uint32_t>(FLastIP);
  return true;
}

bool TDiscoveryThread::GetNextIP(int /*threadIdx*/, std::uint32_t& ip) {
  std::lock_guard<std::mutex> g(FLock);
  return NextIPLocked(ip);
}

void TDiscoveryThread::StartHostThreads() {
  std::lock_guard<std::mutex> g(FLock);
  TScanLan& lan = FLAN[static_cast<std::size_t>(FLanIdx)];
  std::vector<TLanScanLoad> loads;
  for (const TScanLan& l : FLAN) loads.push_back({l.Info.TestTime, l.Info.ThreadsUsed});
  const std::optional<std::int32_t> count = HostThreadCount(
      lan.Params.lowIP, lan.Params.highIP, lan.Info.Finished, lan.Info.TestTime, loads);
  if (!count) return;
  const std::uint32_t localIP = ntohl(GetLocalIP());
  FLastIP = static_cast<std::uint64_t>(lan.Params.lowIP) - 1;
  FHighIP = lan.Params.highIP;
  int created = 0;
  for (int i = 1; i <= *count && i <= kMaxHostThreads; ++i) {
    std::uint32_t ip = 0;
    if (!NextIPLocked(ip)) break;
    FPool[static_cast<std::size_t>(i - 1)] =
        std::thread(&TDiscoveryThread::HostLoop, this, i, lan.Params, ip, localIP);
    ++created;
  }
  FThreadsCnt = created;
  FActiveThreads = created;
  lan.Info.ThreadsUsed = created;
}

void TDiscoveryThread::WaitHostThreads() {
  {
    std::unique_lock<std::mutex> g(FLock);
    while (FActiveThreads > 0) FWake.wait_for(g, FTimers.Poll);
  }
  for (std::thread& t : FPool) {
    if (t.joinable()) t.join();
  }
}

void TDiscoveryThread::HostLoop(int threadIdx, TScanLANParams lan, std::uint32_t ip,
                                std::uint32_t localIP) {
  TScanHostRes res;
  if (!FData->GetHostRes(lan.agent, ip, res)) res.Init();
  for (;;) {
    bool complete = true;
    try {
      complete = ScanOneHost(lan, ip, localIP, res, linkutil::NowDateTime(), *FProbes, *this);
    } catch (const std::exception&) {
      // The record is stored as far as the probes got.
    }
    if (!complete) break;
    int index = -1;
    if (!FData->SetHostRes(res, index)) break;  // the LAN is gone
    if (index != -1) {
      Fire([&] {
        if (FData->HostResEvent) FData->HostResEvent(res);
      });
    }
    if (!GetNextIP(threadIdx, ip)) break;
    if (!FData->GetHostRes(lan.agent, ip, res)) res.Init();
  }
  std::lock_guard<std::mutex> g(FLock);
  --FActiveThreads;
  FWake.notify_all();
}

bool TDiscoveryThread::ScanAborted() {
  std::lock_guard<std::mutex> g(FLock);
  return !FStarted || FTerminated;
}

void TDiscoveryThread::LoadSnmpAccounts(std::int32_t lanAccID) {
  std::lock_guard<std::mutex> accounts(DiscoveryAccountsLock());
  std::lock_guard<std::mutex> g(FSnmpLock);
  FSnmpAccounts = PrepareSnmpAccounts(GlobalSnmpAccList(), lanAccID, FLastAcceptedSNMP);
  FKeysDone.assign(FSnmpAccounts.size(), false);
}

std::vector<TSnmpAccRec> TDiscoveryThread::PreparedSnmpAccounts() {
  std::lock_guard<std::mutex> g(FSnmpLock);
  for (std::size_t i = 0; i < FSnmpAccounts.size(); ++i) {
    if (FKeysDone[i]) continue;
    FSnmpAccounts[i].ComputeAccountKeys();
    FKeysDone[i] = true;
  }
  return FSnmpAccounts;
}

TSnmpAccRec TDiscoveryThread::GetLastAcceptedSNMP() {
  std::lock_guard<std::mutex> g(FSnmpLock);
  return FLastAcceptedSNMP;
}

void TDiscoveryThread::SetLastAcceptedSNMP(const TSnmpAccRec& acc) {
  std::lock_guard<std::mutex> g(FSnmpLock);
  FLastAcceptedSNMP = acc;
}

bool TDiscoveryThread::GetHostInfoAD(const std::string& name, std::string& os) {
  try {
    return FDirectory->GetHostInfo(name, os);
  } catch (const std::exception&) {
    os.clear();
    return false;
  }
}

void TDiscoveryThread::Fire(const std::function<void()>& event) {
  std::lock_guard<std::mutex> g(FEventLock);
  try {
    event();
  } catch (const std::exception&) {
    // A failing receiver does not stop the scan.
  }
}

void TDiscoveryThread::Report(const std::string& text) {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard<std::mutex> g(FErrorLock);
    FLastError = text;
    log = FLogErrEvent;
  }
  if (log) log(text);
}

void TDiscoveryThread::SetNextLANEvent(std::function<void(std::int32_t lanId)> event) {
  std::lock_guard<std::mutex> g(FEventLock);
  FNextLANEvent = std::move(event);
}

void TDiscoveryThread::SetLogErrEvent(std::function<void(const std::string& text)> event) {
  std::lock_guard<std::mutex> g(FErrorLock);
  FLogErrEvent = std::move(event);
}

std::string TDiscoveryThread::LastError() {
  std::lock_guard<std::mutex> g(FErrorLock);
  return FLastError;
}

}  // namespace orvik
