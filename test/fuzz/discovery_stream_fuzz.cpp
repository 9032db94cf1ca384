// The server's network-discovery stream: header, LAN records and host-list sections. The first
// byte picks update or replace mode over a list loaded beforehand.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "discovery/discovery_data.h"

namespace {

void Check(orvik::TNetworkDiscovery& d) {
  std::lock_guard<std::recursive_mutex> g(d.Lock());
  for (const orvik::TScanLan& lan : d.GetNetworks(-2, false)) {
    orvik::TLanHosts* hosts = d.FindHosts(lan.Params.agent, lan.Params.lowIP);
    if (lan.Params.lowIP > lan.Params.highIP) continue;  // an empty range holds no host
    if (!hosts) __builtin_trap();  // every LAN has its host list
    for (int i = 0; i < hosts->Count(); ++i) {
      const orvik::TScanHostRes& r = hosts->Item(i);
      if (r.TCPcount < 0 || r.TCPcount > 16) __builtin_trap();
      if (i > 0 && hosts->Item(i - 1).ip >= r.ip) __builtin_trap();  // sorted, no duplicates
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  orvik::TNetworkDiscovery d;
  orvik::TScanLan lan;
  lan.Params.agent = 0;
  lan.Params.lowIP = 0x0A000001;
  lan.Params.highIP = 0x0A0000FF;
  d.AddLan(lan, false, false);
  auto memory = std::make_unique<orvik::TMemoryStream>();
  memory->Write(data + 1, static_cast<std::int32_t>(size - 1));
  memory->Seek(0, 0);
  orvik::TStreamEx stream(std::move(memory));
  bool failed = false;
  try {
    d.LoadFromStream(stream, (data[0] & 1) != 0);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed && d.LanCount() == 0) __builtin_trap();  // a failed load keeps the list
  Check(d);
  return 0;
}
