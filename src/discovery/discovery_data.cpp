#include "discovery/discovery_data.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/name_resolution.h"
#include "core/request_text.h"
#include "core/status_record.h"

namespace orvik {

namespace {

// Our own key for the strings after the stream header. A server scrambles its streams with its
// own key, which the setting "DiscoveryKey" supplies.
const std::string kBuiltInKey = "Q7mXw2Lr9TkB4vNc8HpZ1sFd6GyJ3aUe5KoRt0Mi,VbWq2Ln7CxSz4Pd9Hf1";

std::mutex& KeyLock() {
  static std::mutex m;
  return m;
}
std::string& KeyValue() {
  static std::string key = kBuiltInKey;
  return key;
}

// Fixed-size fields are read only when all their bytes are there, so a record cut short fails
// with the loader's own text and never reads past the end.
void NeedBytes(TStreamEx& stream, std::int64_t count) {
  if (stream.Size() - stream.Position() < count) throw EInOutError(kNetDataCorrupt);
}
template <class T>
T ReadField(TStreamEx& stream) {
  NeedBytes(stream, sizeof(T));
  return stream.ReadValue<T>();
}
bool ReadFlag(TStreamEx& stream) { return ReadField<std::uint8_t>(stream) != 0; }
std::string ReadStr(TStreamEx& stream) { return stream.ReadString(kNetDataMaxString); }
template <std::size_t N>
void ReadBytes(TStreamEx& stream, std::array<std::uint8_t, N>& bytes, std::size_t count) {
  NeedBytes(stream, static_cast<std::int64_t>(count));
  stream.Read(bytes.data(), static_cast<std::int32_t>(count));
}
void WriteStr(TStreamEx& stream, const std::string& s) {
  stream.WriteString(s, kNetDataMaxString);
}

// Restores the stream's own key when the loader leaves, also on failure.
class TKeyRestore {
 public:
  explicit TKeyRestore(TStreamEx& stream) : FStream(stream), FKey(stream.EncryptionKey) {}
  ~TKeyRestore() { FStream.EncryptionKey = FKey; }
  TKeyRestore(const TKeyRestore&) = delete;
  TKeyRestore& operator=(const TKeyRestore&) = delete;

 private:
  TStreamEx& FStream;
  std::string FKey;
};

bool SameIdentity(const TScanHostRes& a, const TScanHostRes& b) {
  static const std::array<std::uint8_t, 6> kNoMac{};
  if (a.hostname != b.hostname) return false;
  return a.MAC_addr == kNoMac || b.MAC_addr == kNoMac || a.MAC_addr == b.MAC_addr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

void TScanHostRes::Init() {
  *this = TScanHostRes();
  agent = -1;
  PingTime = -1;
  Uptime = -1;
  NetInterfaces = -1;
  SnmpAcc.SnmpVer = 99;
}

void TScanHostRes::ClearNames() {
  Roles = 0;
  hostdescr.clear();
  contact.clear();
  location.clear();
  OS.clear();
  TCPcount = 0;
  Uptime = -1;
  NetInterfaces = -1;
  ADinfo = false;
}

void TScanHostRes::DropCredentials() {
  WmiAccName.clear();
  WmiAccPswd.clear();
  RpcAccName.clear();
  RpcAccPswd.clear();
  SnmpAcc.Reset();
  SnmpAcc.SnmpVer = 99;
}

// ---------------------------------------------------------------------------------------------
// Stream

const std::string& DefaultDiscoveryKey() { return kBuiltInKey; }

std::string DiscoveryKey() {
  std::lock_guard<std::mutex> g(KeyLock());
  return KeyValue();
}

void SetDiscoveryKey(std::string key) {
  std::lock_guard<std::mutex> g(KeyLock());
  KeyValue() = key.empty() ? kBuiltInKey : std::move(key);
}

void ReadLanRec(TStreamEx& stream, TScanLan& lan) {
  TScanLANParams& p = lan.Params;
  p.Active = ReadFlag(stream);
  p.modified = ReadField<double>(stream);
  p.agent = ReadField<std::int32_t>(stream);
  p.lowIP = ReadField<std::uint32_t>(stream);
  p.highIP = ReadField<std::uint32_t>(stream);
  p.Schedule = ReadField<std::int32_t>(stream);
  for (bool* flag : {&p.ifName, &p.ifPing, &p.ifTCP}) *flag = ReadFlag(stream);
  for (std::int32_t* field : {&p.ifPort, &p.ifTimeout, &p.snmpPort})
    *field = ReadField<std::int32_t>(stream);
  for (bool* flag : {&p.checkSNMP, &p.checkTCP, &p.checkRPC, &p.checkWMI})
    *flag = ReadFlag(stream);
  p.snmpAccID = ReadField<std::int32_t>(stream);
  p.inPortList = ReadStr(stream);
  p.ID = ReadField<std::int32_t>(stream);
  p.description = ReadStr(stream);
  ReadBytes(stream, p.res0, 4);
  lan.Info.TestTime = ReadField<std::int32_t>(stream);
  lan.Info.Started = ReadField<double>(stream);
  lan.Info.Finished = ReadField<double>(stream);
  lan.Info.ThreadsUsed = ReadField<std::int32_t>(stream);
}

void StringToLan(const std::string& bytes, TScanLan& lan) {
  TStreamEx stream(std::make_unique<TMemoryStream>());
  if (!bytes.empty()) stream.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.Seek(0, platform::soFromBeginning);
  TScanLan read;
  ReadLanRec(stream, read);
  read.Params.modified = linkutil::NowDateTime();
  lan = std::move(read);
}

void ReadHostRes(TStreamEx& stream, TScanHostRes& r) {
  r.ip6 = ReadField<std::int64_t>(stream);
  r.agent = ReadField<std::int32_t>(stream);
  r.ADinfo = ReadFlag(stream);
  r.hostOk = ReadFlag(stream);
  r.hostname = ReadStr(stream);
  r.hostdescr = ReadStr(stream);
  r.contact = ReadStr(stream);
  r.location = ReadStr(stream);
  r.OS = ReadStr(stream);
  r.Roles = ReadField<std::int32_t>(stream);
  r.PingTime = ReadField<std::int32_t>(stream);
  NeedBytes(stream, 64);
  for (auto& port : r.TCPports) port = stream.ReadValue<std::int32_t>();
  // The count indexes TCPports: keep it inside the array.
  r.TCPcount = std::clamp<std::int32_t>(ReadField<std::int32_t>(stream), 0, 16);
  r.Uptime = ReadField<std::int32_t>(stream);
  r.SnmpFails = ReadField<std::int32_t>(stream);
  r.NetInterfaces = ReadField<std::int32_t>(stream);
  r.SnmpAcc.SnmpVer = ReadField<std::uint8_t>(stream);
  r.SnmpAcc.AuthType = ReadField<std::uint8_t>(stream);
  r.SnmpAcc.UseFloat = ReadFlag(stream);
  r.SnmpAcc.Community = ReadStr(stream);
  r.SnmpAcc.AuthPswd = ReadStr(stream);
  r.SnmpAcc.context = ReadStr(stream);
  r.WmiAccName = ReadStr(stream);
  r.WmiAccPswd = ReadStr(stream);
  r.RpcAccName = ReadStr(stream);
  r.RpcAccPswd = ReadStr(stream);
  r.Updated = ReadField<double>(stream);
  r.Changed = ReadField<double>(stream);
  r.StatusCh = ReadField<double>(stream);
  r.Replied = ReadField<double>(stream);
  ReadBytes(stream, r.MAC_addr, 6);
  ReadBytes(stream, r.res0, 6);
}

void WriteHostRes(TStreamEx& stream, const TScanHostRes& r) {
  stream.WriteValue<std::uint32_t>(r.ip);
  stream.WriteValue<std::int64_t>(r.ip6);
  stream.WriteValue<std::int32_t>(r.agent);
  stream.WriteValue<std::uint8_t>(r.ADinfo ? 1 : 0);
  stream.WriteValue<std::uint8_t>(r.hostOk ? 1 : 0);
  for (const std::string* s : {&r.hostname, &r.hostdescr, &r.contact, &r.location, &r.OS})
    WriteStr(stream, *s);
  stream.WriteValue<std::int32_t>(r.Roles);
  stream.WriteValue<std::int32_t>(r.PingTime);
  for (std::int32_t port : r.TCPports) stream.WriteValue<std::int32_t>(port);
  stream.WriteValue<std::int32_t>(r.TCPcount);
  stream.WriteValue<std::int32_t>(r.Uptime);
  stream.WriteValue<std::int32_t>(r.SnmpFails);
  stream.WriteValue<std::int32_t>(r.NetInterfaces);
  stream.WriteValue<std::uint8_t>(r.SnmpAcc.SnmpVer);
  stream.WriteValue<std::uint8_t>(r.SnmpAcc.AuthType);
  stream.WriteValue<std::uint8_t>(r.SnmpAcc.UseFloat ? 1 : 0);
  // Passwords stay in the agent: their fields travel empty.
  WriteStr(stream, r.SnmpAcc.Community);
  WriteStr(stream, std::string());
  WriteStr(stream, r.SnmpAcc.context);
  WriteStr(stream, r.WmiAccName);
  WriteStr(stream, std::string());
  WriteStr(stream, r.RpcAccName);
  WriteStr(stream, std::string());
  for (double stamp : {r.Updated, r.Changed, r.StatusCh, r.Replied})
    stream.WriteValue<double>(stamp);
  stream.Write(r.MAC_addr.data(), 6);
  stream.Write(r.res0.data(), 6);
}

void WriteHostResStream(TStreamEx& stream, const TScanHostRes& res) {
  stream.WriteValue<std::uint8_t>(0);
  stream.WriteValue<std::int32_t>(1);
  WriteHostRes(stream, res);
}

// ---------------------------------------------------------------------------------------------
// TLanHosts

TLanHosts::TLanHosts(std::int32_t agent_, std::uint32_t lowIP_, std::uint32_t highIP_)
    : agent(agent_), lowIP(lowIP_), highIP(highIP_) {}

void TLanHosts::Clear() { FList.clear(); }

int TLanHosts::Find(std::uint32_t ip) const {
  if (FList.empty() || ip < FList.front().ip || ip > FList.back().ip) return -1;
  auto it = std::lower_bound(FList.begin(), FList.end(), ip,
                             [](const TScanHostRes& r, std::uint32_t a) { return r.ip < a; });
  if (it == FList.end() || it->ip != ip) return -1;
  return static_cast<int>(it - FList.begin());
}

int TLanHosts::FindOrInsert(std::uint32_t ip, bool& inserted) {
  auto it = std::lower_bound(FList.begin(), FList.end(), ip,
                             [](const TScanHostRes& r, std::uint32_t a) { return r.ip < a; });
  inserted = it == FList.end() || it->ip != ip;
  if (inserted) {
    TScanHostRes fresh;
    fresh.Init();
    fresh.ip = ip;
    fresh.agent = agent;
    it = FList.insert(it, std::move(fresh));
  }
  return static_cast<int>(it - FList.begin());
}

bool TLanHosts::GetHostRes(std::uint32_t ip, TScanHostRes& res) const {
  int i = Find(ip);
  if (i < 0) return false;
  res = FList[static_cast<std::size_t>(i)];
  return true;
}

int TLanHosts::SetHostRes(TScanHostRes& res, double now) {
  bool inserted = false;
  int index = res.hostOk ? FindOrInsert(res.ip, inserted) : Find(res.ip);
  if (index < 0) return -1;
  TScanHostRes& rec = FList[static_cast<std::size_t>(index)];
  if (inserted) {
    rec = res;
    rec.Updated = rec.Changed = rec.StatusCh = now;
  } else {
    const bool pingDiffers = (rec.PingTime > 0) != (res.PingTime > 0);
    bool changed = pingDiffers || rec.hostname != res.hostname || rec.Roles != res.Roles ||
                   rec.TCPcount != res.TCPcount || rec.NetInterfaces != res.NetInterfaces ||
                   rec.OS != res.OS || rec.location != res.location || rec.contact != res.contact;
    if (!changed) {
      for (int i = 0; i < std::clamp(res.TCPcount, 0, 16); ++i)
        if (rec.TCPports[static_cast<std::size_t>(i)] != res.TCPports[static_cast<std::size_t>(i)])
          changed = true;
    }
    const bool statusChanged = pingDiffers || rec.hostname != res.hostname ||
                               rec.Roles != res.Roles || rec.hostOk != res.hostOk;
    const bool sameMachine = SameIdentity(rec, res);
    const double oldChanged = rec.Changed, oldStatusCh = rec.StatusCh;
    rec = res;
    if (!sameMachine) {
      // Another machine took the address: what was learned for the old one goes. An SNMP
      // account that answered in this very scan belongs to the new one and stays.
      TSnmpAccRec answered = rec.SnmpAcc;
      rec.DropCredentials();
      if ((res.Roles & kRoleSnmp) != 0 && res.SnmpFails == 0) rec.SnmpAcc = answered;
    }
    rec.Updated = now;
    rec.Changed = changed ? now : oldChanged;
    rec.StatusCh = statusChanged ? now : oldStatusCh;
  }
  if (rec.SnmpFails > 1) {
    rec.Uptime = -1;
    rec.NetInterfaces = -1;
    if (!rec.ADinfo) {
      rec.hostdescr.clear();
      rec.contact.clear();
      rec.location.clear();
      rec.OS.clear();
    }
  }
  res.Updated = rec.Updated;
  res.Changed = rec.Changed;
  res.StatusCh = rec.StatusCh;
  return index;
}

TLanHosts::TMergeResult TLanHosts::SetHostIP4(std::uint32_t oldIP, std::uint32_t newIP,
                                              const std::string& name, bool reachable,
                                              std::int32_t roles, const std::string& user,
                                              const std::string& pswd, double now) {
  TMergeResult out;
  TScanHostRes carried;
  if (oldIP != 0 && oldIP != newIP && !name.empty()) {
    int oldIndex = Find(oldIP);
    if (oldIndex >= 0 && FList[static_cast<std::size_t>(oldIndex)].hostname == name) {
      out.moved = out.modified = true;
      TScanHostRes& left = FList[static_cast<std::size_t>(oldIndex)];
      carried = left;
      // The record left behind no longer describes a known machine.
      left.ClearNames();
      left.DropCredentials();
      left.Changed = now;
    }
  }
  int index = Find(newIP);
  if (index < 0 && (out.moved || (reachable && (!name.empty() || roles != 0)))) {
    bool inserted = false;
    index = FindOrInsert(newIP, inserted);
  }
  if (index < 0) return out;
  TScanHostRes& r = FList[static_cast<std::size_t>(index)];
  if (out.moved) {
    carried.ip = newIP;
    carried.agent = r.agent;
    r = carried;
    r.Changed = now;
  } else if ((!name.empty() && name != r.hostname) || (roles & ~r.Roles) != 0) {
    out.modified = true;
    r.Changed = now;
  }
  if ((!name.empty() && name != r.hostname) || (roles == 0 && reachable != r.hostOk))
    r.StatusCh = now;
  if (!r.hostname.empty() && !name.empty() && name != r.hostname) {
    r.ClearNames();
    r.DropCredentials();
  }
  if (!name.empty()) r.hostname = name;
  r.Roles |= roles;
  if (!user.empty()) {
    if ((roles & kRoleSnmp) != 0) {
      if (r.SnmpAcc.Community.empty() || r.hostOk) {
        r.SnmpAcc.SnmpVer = static_cast<std::uint8_t>(user[0]);
        r.SnmpAcc.Community = user.substr(1);
        if (!pswd.empty()) {
          r.SnmpAcc.AuthType = static_cast<std::uint8_t>(pswd[0]);
          r.SnmpAcc.AuthPswd = pswd.substr(1);
        }
      }
    } else if ((roles & kRoleRpc) != 0) {
      if (r.RpcAccName.empty() || r.hostOk) {
        r.RpcAccName = user;
        r.RpcAccPswd = pswd;
      }
    } else if ((roles & kRoleWmi) != 0) {
      if (r.WmiAccName.empty() || r.hostOk) {
        r.WmiAccName = user;
        r.WmiAccPswd = pswd;
      }
    }
  }
  if (r.hostOk) {
    r.Replied = now;
    if ((roles & kRoleSnmp) != 0) r.tUpdatedSNMP = now;
    if ((roles & kRoleRpc) != 0) r.tUpdatedRPC = now;
    if ((roles & kRoleWmi) != 0) r.tUpdatedWMI = now;
    if (roles == 0) r.tUpdatedPing = now;
  } else if (roles == 0) {
    r.tUpdatedPing = 0;
  }
  out.record = r;
  return out;
}

void TLanHosts::LoadFromStream(TStreamEx& stream,
                               const std::function<void(const TScanHostRes&)>& callback) {
  const bool replace = ReadFlag(stream);
  if (replace) FList.clear();
  const std::int32_t count = ReadField<std::int32_t>(stream);
  if (count < 0) throw EInOutError(kNetDataCorrupt);
  bool ordered = true;
  std::int32_t read = 0;
  // Records grow only as their bytes arrive: a huge count ends with the stream.
  while (read < count && stream.Position() < stream.Size()) {
    const std::uint32_t ip = ReadField<std::uint32_t>(stream);
    TScanHostRes* rec;
    if (replace) {
      if (!FList.empty() && FList.back().ip >= ip) ordered = false;
      FList.emplace_back();
      rec = &FList.back();
    } else {
      bool inserted = false;
      rec = &FList[static_cast<std::size_t>(FindOrInsert(ip, inserted))];
    }
    rec->ip = ip;
    ReadHostRes(stream, *rec);
    if (callback) callback(*rec);
    ++read;
  }
  if (!ordered) {
    // Binary search needs the order; of an address listed twice the later record wins.
    std::stable_sort(FList.begin(), FList.end(),
                     [](const TScanHostRes& a, const TScanHostRes& b) { return a.ip < b.ip; });
    std::vector<TScanHostRes> unique;
    unique.reserve(FList.size());
    for (auto& r : FList) {
      if (!unique.empty() && unique.back().ip == r.ip)
        unique.back() = std::move(r);
      else
        unique.push_back(std::move(r));
    }
    FList = std::move(unique);
  }
  if (read < count) throw EInOutError(kNetDataCorrupt);
}

// ---------------------------------------------------------------------------------------------
// TNetworkDiscovery

TNetworkDiscovery::TNetworkDiscovery() = default;
TNetworkDiscovery::~TNetworkDiscovery() = default;

TNetworkDiscovery::TLists TNetworkDiscovery::TLists::Copy() const {
  TLists copy;
  copy.LAN = LAN;
  copy.MaxID = MaxID;
  copy.TimeStamp = TimeStamp;
  copy.Hosts.reserve(Hosts.size());
  for (const auto& h : Hosts) copy.Hosts.push_back(std::make_unique<TLanHosts>(*h));
  return copy;
}

int TNetworkDiscovery::LanCount() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return static_cast<int>(FLists.LAN.size());
}

std::int32_t TNetworkDiscovery::MaxID() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FLists.MaxID;
}

double TNetworkDiscovery::TimeStamp() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FLists.TimeStamp;
}

bool TNetworkDiscovery::CanBeAddedTo(const TLists& lists, const TScanLANParams& p) {
  for (const TScanLan& lan : lists.LAN) {
    if (lan.Params.agent == p.agent && lan.Params.lowIP <= p.highIP &&
        lan.Params.highIP >= p.lowIP)
      return false;
  }
  return true;
}

bool TNetworkDiscovery::CanBeAdded(const TScanLANParams& params) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return CanBeAddedTo(FLists, params);
}

int TNetworkDiscovery::AddLanTo(TLists& lists, const TScanLan& lan, bool keepID, bool force) {
  if (!force && !CanBeAddedTo(lists, lan.Params)) return -1;
  lists.LAN.push_back(lan);
  TScanLANParams& p = lists.LAN.back().Params;
  if (keepID) {
    if (p.ID > lists.MaxID) lists.MaxID = p.ID;
  } else {
    p.ID = ++lists.MaxID;
  }
  lists.Hosts.push_back(std::make_unique<TLanHosts>(p.agent, p.lowIP, p.highIP));
  return static_cast<int>(lists.LAN.size()) - 1;
}

int TNetworkDiscovery::AddLan(const TScanLan& lan, bool keepID, bool force) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return AddLanTo(FLists, lan, keepID, force);
}

void TNetworkDiscovery::RemoveLANbyID(std::int32_t id) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  int index = FindLANbyID(id);
  if (index >= 0) RemoveLAN(index);
}

void TNetworkDiscovery::RemoveLAN(int index) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  if (index < 0 || index >= static_cast<int>(FLists.LAN.size())) return;
  const TScanLANParams& p = FLists.LAN[static_cast<std::size_t>(index)].Params;
  // The list made for this LAN: the same agent and range. Looking up by the low address alone
  // could free the list of another LAN when this one's range is empty (low above high).
  auto& hosts = FLists.Hosts;
  for (auto it = hosts.begin(); it != hosts.end(); ++it) {
    if ((*it)->agent == p.agent && (*it)->lowIP == p.lowIP && (*it)->highIP == p.highIP) {
      hosts.erase(it);
      break;
    }
  }
  FLists.LAN.erase(FLists.LAN.begin() + index);
}

void TNetworkDiscovery::ClearAll() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  FLists.Hosts.clear();
  FLists.LAN.clear();
  FLists.MaxID = 0;
}

bool TNetworkDiscovery::GetLANparamsByID(std::int32_t id, TScanLan& lan) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  int index = FindLANbyID(id);
  if (index < 0) return false;
  lan = FLists.LAN[static_cast<std::size_t>(index)];
  return true;
}

void TNetworkDiscovery::ChangeParamsIn(TLists& lists, int index, const TScanLANParams& params,
                                       const TScanInfo* info) {
  if (index < 0 || index >= static_cast<int>(lists.LAN.size())) return;
  TScanLan& lan = lists.LAN[static_cast<std::size_t>(index)];
  if (lan.Params.agent != params.agent || lan.Params.lowIP != params.lowIP ||
      lan.Params.highIP != params.highIP)
    return;
  lan.Params = params;
  if (info) lan.Info = *info;
}

void TNetworkDiscovery::ChangeLanParams(int index, const TScanLANParams& params) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  ChangeParamsIn(FLists, index, params, nullptr);
}

bool TNetworkDiscovery::ChangeLanParamsByID(std::int32_t id, const TScanLANParams& params) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  int index = FindLANbyID(id);
  if (index < 0) return false;
  ChangeParamsIn(FLists, index, params, nullptr);
  return true;
}

void TNetworkDiscovery::ChangeLanParamsStats(int index, const TScanLan& lan) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  ChangeParamsIn(FLists, index, lan.Params, &lan.Info);
}

bool TNetworkDiscovery::SetLanInfo(std::int32_t id, const TScanInfo& info) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  int index = FindLANbyID(id);
  if (index < 0) return false;
  FLists.LAN[static_cast<std::size_t>(index)].Info = info;
  return true;
}

int TNetworkDiscovery::FindLAN(std::int32_t agent, std::uint32_t lowIP) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  for (std::size_t i = 0; i < FLists.LAN.size(); ++i) {
    const TScanLANParams& p = FLists.LAN[i].Params;
    if (p.agent == agent && p.lowIP == lowIP) return static_cast<int>(i);
  }
  return -1;
}

int TNetworkDiscovery::FindLANbyID(std::int32_t id) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  for (std::size_t i = 0; i < FLists.LAN.size(); ++i)
    if (FLists.LAN[i].Params.ID == id) return static_cast<int>(i);
  return -1;
}

TScanLanArray TNetworkDiscovery::GetNetworks(std::int32_t agent, bool activeOnly) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  TScanLanArray out;
  for (const TScanLan& lan : FLists.LAN) {
    if ((agent == -2 || lan.Params.agent == agent) && (!activeOnly || lan.Params.Active))
      out.push_back(lan);
  }
  return out;
}

TLanHosts* TNetworkDiscovery::FindHostsIn(TLists& lists, std::int32_t agent, std::uint32_t ip) {
  for (auto& h : lists.Hosts)
    if ((agent == -2 || h->agent == agent) && h->Holds(ip)) return h.get();
  return nullptr;
}

TLanHosts* TNetworkDiscovery::FindHosts(std::int32_t agent, std::uint32_t ip) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FindHostsIn(FLists, agent, ip);
}

void TNetworkDiscovery::RemoveHosts(std::int32_t agent, std::uint32_t ip) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  auto& hosts = FLists.Hosts;
  for (auto it = hosts.begin(); it != hosts.end(); ++it) {
    if ((*it)->agent == agent && (*it)->Holds(ip)) {
      hosts.erase(it);
      return;
    }
  }
}

bool TNetworkDiscovery::GetHostRes(std::int32_t agent, std::uint32_t ip, TScanHostRes& res) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  res = TScanHostRes();
  TLanHosts* hosts = FindHostsIn(FLists, agent, ip);
  return hosts != nullptr && hosts->GetHostRes(ip, res);
}

bool TNetworkDiscovery::SetHostRes(TScanHostRes& res, int& index) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  index = -1;
  TLanHosts* hosts = FindHostsIn(FLists, res.agent, res.ip);
  if (!hosts) return false;
  index = hosts->SetHostRes(res, linkutil::NowDateTime());
  return true;
}

TLanHosts::TMergeResult TNetworkDiscovery::SetHostIP4(std::int32_t agent, std::uint32_t oldIP,
                                                      std::uint32_t newIP,
                                                      const std::string& name, bool reachable,
                                                      std::int32_t roles,
                                                      const std::string& user,
                                                      const std::string& pswd) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  TLanHosts* hosts = FindHostsIn(FLists, agent, newIP);
  if (!hosts) return {};
  FModified = true;
  return hosts->SetHostIP4(oldIP, newIP, name, reachable, roles, user, pswd,
                           linkutil::NowDateTime());
}

void TNetworkDiscovery::LoadFromStream(TStreamEx& stream, bool updateMode) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  TKeyRestore restore(stream);

  if (ReadStr(stream) != kNetDataSignature)
    throw EInOutError("File is corrupt, or is not a netdata file");
  const std::uint16_t version = ReadField<std::uint16_t>(stream);
  if ((version >> 8) > (kNetDataVersion >> 8)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(version));
    throw EInOutError(std::string("Unsupported file version: ") + hex +
                      "\r\nPlease download the latest version of Vireon");
  }
  const double timeStamp = ReadField<double>(stream);
  const std::int32_t maxID = ReadField<std::int32_t>(stream);
  ReadField<std::int32_t>(stream);  // reserved
  const std::int32_t lanCount = ReadField<std::int32_t>(stream);
  if (lanCount < 0) throw EInOutError(kNetDataCorrupt);

  // Built aside and taken over only when the stream was read to its announced end.
  TLists lists = updateMode ? FLists.Copy() : TLists();
  lists.TimeStamp = timeStamp;
  if (!updateMode || maxID > lists.MaxID) lists.MaxID = maxID;

  stream.EncryptionKey = DiscoveryKey();
  bool overlap = false;
  std::string overlapRange;
  std::int32_t read = 0;
  while (read < lanCount && stream.Position() < stream.Size()) {
    TScanLan lan;
    ReadLanRec(stream, lan);
    const TScanLANParams& p = lan.Params;
    TLanHosts* target = nullptr;
    int known = -1;
    if (updateMode) {
      for (std::size_t i = 0; i < lists.LAN.size(); ++i)
        if (lists.LAN[i].Params.agent == p.agent && lists.LAN[i].Params.lowIP == p.lowIP) {
          known = static_cast<int>(i);
          break;
        }
    }
    if (known >= 0) {
      ChangeParamsIn(lists, known, p, &lan.Info);
      target = FindHostsIn(lists, p.agent, p.lowIP);
    } else if (AddLanTo(lists, lan, true, false) < 0) {
      overlap = true;
      overlapRange = HostIPToStr(p.lowIP) + " - " + HostIPToStr(p.highIP);
    } else {
      target = FindHostsIn(lists, p.agent, p.lowIP);
    }
    if (ReadFlag(stream)) {
      // The hosts of a refused LAN are read to keep the stream in step, then dropped.
      TLanHosts scratch(p.agent, p.lowIP, p.highIP);
      (target ? *target : scratch).LoadFromStream(stream);
    }
    ++read;
  }
  if (read < lanCount) throw EInOutError(kNetDataCorrupt);
  std::swap(FLists, lists);
  if (overlap)
    throw EInOutError("Network discovery config error: several LANs share IP addresses\r\n" +
                      overlapRange);
}

void TNetworkDiscovery::StartDiscovery() { SetWanted(true); }

void TNetworkDiscovery::StopDiscovery() { SetWanted(false); }

void TNetworkDiscovery::SetWanted(bool wanted) {
  std::function<void()> hook;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FWanted = wanted;
    hook = wanted ? FHooks.Start : FHooks.Stop;
  }
  if (hook) hook();
}

void TNetworkDiscovery::SetScanHooks(TScanHooks hooks) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  FHooks = std::move(hooks);
}

// ---------------------------------------------------------------------------------------------
// Messages

std::string FormatHostResult(std::int32_t lanId, const TScanHostRes& res, double now) {
  std::string text = "orviknetHostRes\n" + std::to_string(lanId) + "\n" + DoubleToHex(now) + "\n";
  try {
    auto memory = std::make_unique<TMemoryStream>();
    TMemoryStream* raw = memory.get();
    TStreamEx stream(std::move(memory));
    WriteHostResStream(stream, res);
    std::string section = raw->DataString();
    text += std::to_string(section.size()) + "\n" + section + "\r";
  } catch (const std::exception&) {
    // The message builders never fail towards their caller: the text so far goes.
  }
  return text;
}

std::string FormatNetStatus(std::int32_t id, const TScanInfo& info, double now) {
  return "orviknetNetStatus\n" + std::to_string(id) + "\n" + DoubleToHex(now - info.Started) +
         "\n" + DoubleToHex(now - info.Finished) + "\n" + std::to_string(info.TestTime) + "\n" +
         std::to_string(info.ThreadsUsed) + "\n\n\r";
}

}  // namespace orvik
