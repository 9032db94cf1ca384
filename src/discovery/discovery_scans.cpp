#include "discovery/discovery_scans.h"

#include <exception>
#include <stdexcept>

#include "common/stream_ex.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/status_record.h"

namespace orvik {

namespace {

// A whole decimal number (with an optional "-"); raises on anything else.
std::int32_t LanId(const std::string& text) {
  std::size_t used = 0;
  const long long id = std::stoll(text, &used);
  if (used != text.size() || text.find_first_not_of("-0123456789") != std::string::npos ||
      id < INT32_MIN || id > INT32_MAX)
    throw std::invalid_argument("LAN identifier");
  return static_cast<std::int32_t>(id);
}

}  // namespace

TDiscoveryScanCommands::TDiscoveryScanCommands(std::shared_ptr<TNetworkDiscovery> data,
                                               std::shared_ptr<TDiscoveryThread> thread)
    : TDiscoveryCommands(std::move(data)), FThread(std::move(thread)) {
  // Starting and stopping discovery on the data object reach this scheduler. Neither waits for
  // the host threads: the commands run in the thread that serves the link.
  std::weak_ptr<TDiscoveryThread> weak = FThread;
  Data().SetScanHooks({[weak] {
                         if (auto t = weak.lock()) t->StartDiscovery();
                       },
                       [weak] {
                         if (auto t = weak.lock()) t->StopDiscovery();
                       }});
}

void TDiscoveryScanCommands::SubnetsRequest(std::string& reply, bool enabled) {
  if (!enabled) {
    reply = "600\noperation is not allowed";
    return;
  }
  std::string text;
  bool ok = false;
  try {
    ok = FThread->Directory().GetSubnetsTable(text);
  } catch (const std::exception& e) {
    text = e.what();
  }
  reply = (ok ? "200\n" : "300\n") + EscapeCRLF(text);
}

void TDiscoveryScanCommands::ScanLanRequest(std::string& reply, const std::string& params,
                                            std::string& memo, std::string& log) {
  reply.clear();
  try {
    // The accounts come first: a malformed identifier still leaves them loaded.
    if (FlagToBool(GetLineN(params, 2, true)))
      LoadSnmpAccountsFromStream(TextAfterLines(params, 2));
    const std::int32_t id = LanId(GetLineN(params, 1, true));
    if (id < 0) return;
    TScanLan lan;
    if (Data().GetLANparamsByID(id, lan)) {
      memo = "LAN to scan " + HostIPToStr(lan.Params.lowIP) + "-" + HostIPToStr(lan.Params.highIP);
      FThread->ScanLAN(id);
    } else {
      memo = "LAN missed #" + std::to_string(id);
      reply = "501\nLAN missed #" + std::to_string(id);
    }
  } catch (const std::exception&) {
    log += "Invalid ScanLAN params\r\n";
    reply = "501\nInvalid ScanLAN params";
  }
}

void TDiscoveryScanCommands::ScanOnRequest(std::string& reply, const std::string&,
                                           std::string& memo, std::string&) {
  reply.clear();
  const int count = Data().LanCount();
  if (count == 0) {
    memo = "0 LANs for discovery";
    return;
  }
  Data().StartDiscovery();
  memo = " Discovery started (" + std::to_string(count) + ")";
}

void TDiscoveryScanCommands::ScanOffRequest(std::string& reply, const std::string&,
                                            std::string& memo, std::string&) {
  reply.clear();
  Data().StopDiscovery();
  memo = " Discovery stopped";
}

void LoadSnmpAccountsFromStream(const std::string& bytes) {
  if (bytes.empty()) return;
  TStreamEx stream(std::make_unique<TMemoryStream>());
  stream.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.Seek(0, platform::soFromBeginning);
  std::lock_guard<std::mutex> g(DiscoveryAccountsLock());
  GlobalSnmpAccList().LoadFromStream(stream, "");
}

namespace {

std::mutex gInstallLock;
std::shared_ptr<TDiscoveryThread> gThread;

}  // namespace

std::shared_ptr<TDiscoveryThread> DiscoveryThread() {
  std::lock_guard<std::mutex> g(gInstallLock);
  if (!gThread) {
    gThread = std::make_shared<TDiscoveryThread>(
        NetworkDiscovery(), std::make_shared<THostProbes>(), std::make_shared<TDirectoryTables>());
  }
  return gThread;
}

void InstallDiscoveryScans() {
  SetDiscovery(std::make_shared<TDiscoveryScanCommands>(NetworkDiscovery(), DiscoveryThread()));
}

void SetDiscoveryRelays(TDiscoveryRelays relays) {
  std::shared_ptr<TNetworkDiscovery> data = NetworkDiscovery();
  std::weak_ptr<TNetworkDiscovery> weak = data;
  auto hostResult = relays.HostResult;
  data->HostResEvent = [weak, hostResult](const TScanHostRes& res) {
    auto d = weak.lock();
    if (!d || !hostResult) return;
    const double now = linkutil::NowDateTime();
    hostResult(FormatHostResult(d->CurrLanID(), res, now), res.Changed, now);
  };
  auto lanScanned = relays.LanScanned;
  data->ScanLanEvent = [lanScanned](std::int32_t id, const TScanInfo& info) {
    if (lanScanned)
      lanScanned(FormatNetStatus(id, info, linkutil::NowDateTime()), info.TestTime,
                 info.ThreadsUsed);
  };
  DiscoveryThread()->SetNextLANEvent(relays.NextLan);
}

void StopDiscoveryScans() {
  std::shared_ptr<TDiscoveryThread> thread;
  {
    std::lock_guard<std::mutex> g(gInstallLock);
    thread = gThread;
  }
  if (thread) thread->Terminate();
}

}  // namespace orvik
