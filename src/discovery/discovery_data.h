// Network discovery data: the LANs the server defines (address ranges with their scan settings
// and last-scan statistics), one sorted host list per LAN, the discovery lock that guards them,
// the loader of the server's network-discovery stream and the host-record writer that builds
// the payload of the host-result message.
//
// Addresses are IPv4 addresses as unsigned 32-bit numbers in host byte order (first octet most
// significant); every range test and ordering compares them unsigned. Time stamps are
// date-times: days since 1899-12-30, local time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/stream_ex.h"
#include "snmp/snmp_accounts.h"

namespace orvik {

// ---------------------------------------------------------------------------------------------
// Records

// Settings of one LAN.
struct TScanLANParams {
  bool Active = false;  // only active LANs are scanned
  std::int32_t ID = 0;  // unique in the list
  double modified = 0;  // when the settings last changed
  std::int32_t agent = 0;
  std::uint32_t lowIP = 0;
  std::uint32_t highIP = 0;
  std::int32_t Schedule = 0;  // carried, not interpreted
  bool ifName = false;        // a host with a reverse name counts as present
  bool ifPing = false;        // ping every address
  bool ifTCP = false;         // presence by a connection to ifPort
  std::int32_t ifPort = 0;
  std::int32_t ifTimeout = 0;  // ms, every probe
  std::int32_t snmpPort = 0;
  bool checkSNMP = false;
  bool checkTCP = false;
  bool checkRPC = false;
  bool checkWMI = false;
  std::string inPortList;  // "80,443,8000-8002"
  std::string description;
  std::int32_t snmpAccID = -1;  // -1: every account
  std::array<std::uint8_t, 4> res0{};
};

// Statistics of a LAN's last scan.
struct TScanInfo {
  double Started = 0;
  double Finished = 0;
  std::int32_t TestTime = 0;     // seconds the scan took
  std::int32_t ThreadsUsed = 0;  // host threads started for it
};

struct TScanLan {
  TScanLANParams Params;
  TScanInfo Info;
  double UpdateTime = 0;  // kept in the record, not filled by the agent
};
using TScanLanArray = std::vector<TScanLan>;

// Bits of TScanHostRes::Roles that the merge rules look at.
inline constexpr std::int32_t kRoleSnmp = 0x80;
inline constexpr std::int32_t kRoleRpc = 0x100;
inline constexpr std::int32_t kRoleWmi = 0x200;

// The record of one host.
struct TScanHostRes {
  std::int32_t agent = 0;
  std::uint32_t ip = 0;
  std::int64_t ip6 = 0;  // carried, not filled by the agent
  bool ADinfo = false;   // the name is in the directory's computer list
  bool hostOk = false;   // present in its last scan
  std::string hostname;
  std::string hostdescr;
  std::string contact;
  std::string location;
  std::string OS;
  std::int32_t Roles = 0;
  std::int32_t PingTime = 0;  // ms; -1 unknown or unanswered
  std::array<std::int32_t, 16> TCPports{};
  std::int32_t TCPcount = 0;  // valid entries of TCPports, 0..16
  std::int32_t Uptime = 0;    // seconds; -1 unknown
  std::int32_t NetInterfaces = 0;  // -1 unknown
  std::int32_t SnmpFails = 0;      // consecutive scans without an SNMP answer
  TSnmpAccRec SnmpAcc;             // SnmpVer 99: none
  std::string WmiAccName, WmiAccPswd;
  std::string RpcAccName, RpcAccPswd;
  double Updated = 0;   // a scan result was stored
  double Changed = 0;   // visible data changed
  double StatusCh = 0;  // status changed
  double Replied = 0;   // last answered
  // When a test last confirmed ping, SNMP, WMI or RPC access; 0 never.
  double tUpdatedPing = 0, tUpdatedSNMP = 0, tUpdatedWMI = 0, tUpdatedRPC = 0;
  std::array<std::uint8_t, 6> MAC_addr{};
  bool hostInDB = false;
  std::array<std::uint8_t, 9> res0{};

  // Empties every field, then agent -1, PingTime -1, Uptime -1, NetInterfaces -1, SnmpVer 99.
  void Init();
  // Roles 0, descriptions and OS empty, TCPcount 0, Uptime and NetInterfaces -1, ADinfo false;
  // the name stays.
  void ClearNames();
  // Forgets the credentials learned for this host (WMI, RPC and the SNMP account), so that
  // they are never offered to another machine that takes over its address.
  void DropCredentials();
};

// ---------------------------------------------------------------------------------------------
// Stream

// Failures of the loaders (their texts are the replies' and the failure log's).
inline constexpr const char* kNetDataCorrupt =
    "Cannot read network discovery data. File may be corrupt";
inline constexpr const char* kNetDataSignature = "ZtVrNetD";
inline constexpr std::uint16_t kNetDataVersion = 0x0101;
inline constexpr std::int32_t kNetDataMaxString = 65535;

// The key that scrambles the strings of the stream after its header. The built-in value is our
// own: a server's streams need that server's key, set through the setting that replaces it.
const std::string& DefaultDiscoveryKey();
std::string DiscoveryKey();
void SetDiscoveryKey(std::string key);  // empty: back to the built-in key

// One LAN record of a byte string, strings plain; `modified` := now. Raises on a record cut
// short or malformed.
void StringToLan(const std::string& bytes, TScanLan& lan);
// One LAN record in stream layout (strings scrambled with the stream's key).
void ReadLanRec(TStreamEx& stream, TScanLan& lan);
// One host record after its address.
void ReadHostRes(TStreamEx& stream, TScanHostRes& res);
// The address (4 bytes) and the host record. The WMI, RPC and SNMP passwords are written as
// empty strings: the record leaves the agent, its secrets do not.
void WriteHostRes(TStreamEx& stream, const TScanHostRes& res);
// A one-host host-list section: byte 0 (update), count 1, WriteHostRes.
void WriteHostResStream(TStreamEx& stream, const TScanHostRes& res);

// ---------------------------------------------------------------------------------------------
// Host list of one LAN, sorted by address without duplicates. Every operation expects the
// caller to hold the discovery lock (TNetworkDiscovery does).

class TLanHosts {
 public:
  TLanHosts(std::int32_t agent, std::uint32_t lowIP, std::uint32_t highIP);

  std::int32_t agent;
  std::uint32_t lowIP;
  std::uint32_t highIP;

  bool Holds(std::uint32_t ip) const { return ip >= lowIP && ip <= highIP; }
  int Count() const { return static_cast<int>(FList.size()); }
  const TScanHostRes& Item(int index) const { return FList[static_cast<std::size_t>(index)]; }
  const std::vector<TScanHostRes>& Items() const { return FList; }

  void Clear();
  // Index of the record of that address, -1 when none (binary search).
  int Find(std::uint32_t ip) const;
  // Index of the record of that address; a missing one is inserted (Init, ip, agent) at its
  // sorted place and reported through `inserted`.
  int FindOrInsert(std::uint32_t ip, bool& inserted);
  bool GetHostRes(std::uint32_t ip, TScanHostRes& res) const;

  // Stores a scan result; returns the record's index, -1 when nothing was stored (an absent
  // host without a record). The result gets the record's Updated, Changed and StatusCh.
  int SetHostRes(TScanHostRes& res, double now);

  struct TMergeResult {
    bool moved = false;
    bool modified = false;
    TScanHostRes record;  // copy of the merged record (empty when there is none)
  };
  // Merges what a test learned about the host at newIP (and possibly at oldIP before).
  TMergeResult SetHostIP4(std::uint32_t oldIP, std::uint32_t newIP, const std::string& name,
                          bool reachable, std::int32_t roles, const std::string& user,
                          const std::string& pswd, double now);

  // Reads one host-list section. The callback, when given, receives each record read. A
  // replace section out of address order is sorted (and duplicates dropped) afterwards.
  void LoadFromStream(TStreamEx& stream,
                      const std::function<void(const TScanHostRes&)>& callback = nullptr);

 private:
  std::vector<TScanHostRes> FList;
};

// ---------------------------------------------------------------------------------------------
// The LANs and their host lists. One object per process (NetworkDiscovery() in
// discovery_handlers.h); every operation takes the discovery lock for its own duration.

using THostResEvent = std::function<void(const TScanHostRes& hostRes)>;
using TScanLanEvent = std::function<void(std::int32_t id, const TScanInfo& scanInfo)>;

class TNetworkDiscovery {
 public:
  TNetworkDiscovery();
  virtual ~TNetworkDiscovery();
  TNetworkDiscovery(const TNetworkDiscovery&) = delete;
  TNetworkDiscovery& operator=(const TNetworkDiscovery&) = delete;

  // The discovery lock (re-entrant). Hold it to run several operations as one.
  std::recursive_mutex& Lock() { return FLock; }

  int LanCount();
  std::int32_t MaxID();
  double TimeStamp();
  bool Modified() const { return FModified.load(); }

  bool CanBeAdded(const TScanLANParams& params);
  // Appends a copy; -1 (nothing added) on overlap unless forced. keepID keeps the LAN's ID
  // and raises MaxID to it; otherwise the LAN gets MaxID + 1.
  int AddLan(const TScanLan& lan, bool keepID, bool force);
  void RemoveLANbyID(std::int32_t id);
  void RemoveLAN(int index);
  void ClearAll();
  bool GetLANparamsByID(std::int32_t id, TScanLan& lan);
  // Takes new parameters only when agent, lowIP and highIP are the LAN's; Info stays.
  void ChangeLanParams(int index, const TScanLANParams& params);
  // True when the LAN exists, whether or not the parameters were taken.
  bool ChangeLanParamsByID(std::int32_t id, const TScanLANParams& params);
  // As ChangeLanParams, and copies the statistics.
  void ChangeLanParamsStats(int index, const TScanLan& lan);
  // Records a finished scan's statistics on the LAN with that ID; false when it is gone.
  bool SetLanInfo(std::int32_t id, const TScanInfo& info);
  int FindLAN(std::int32_t agent, std::uint32_t lowIP);
  int FindLANbyID(std::int32_t id);
  // LANs of that agent (-2: every agent), active ones only or all, in list order.
  TScanLanArray GetNetworks(std::int32_t agent, bool activeOnly);

  // Host lists (agent -2 matches every agent in FindHosts). The pointer is valid while the
  // caller holds the lock.
  TLanHosts* FindHosts(std::int32_t agent, std::uint32_t ip);
  void RemoveHosts(std::int32_t agent, std::uint32_t ip);
  bool GetHostRes(std::int32_t agent, std::uint32_t ip, TScanHostRes& res);
  // Stores a scan result in the list holding its agent and address; false (index -1) when no
  // list holds it.
  bool SetHostRes(TScanHostRes& res, int& index);
  // Merges a test's knowledge into the list holding newIP for that agent (-2: any).
  TLanHosts::TMergeResult SetHostIP4(std::int32_t agent, std::uint32_t oldIP,
                                     std::uint32_t newIP, const std::string& name,
                                     bool reachable, std::int32_t roles,
                                     const std::string& user, const std::string& pswd);

  // Reads a network-discovery stream; raises EInOutError (or the stream's own errors) on
  // failure. Loads into a copy and takes it over only when the whole stream was read: a failed
  // load leaves the lists as they were. On overlapping LANs the others are taken over and the
  // overlap error is raised afterwards.
  void LoadFromStream(TStreamEx& stream, bool updateMode);

  // Whether the server wants discovery running. Starting and stopping go to the scan hooks
  // when the scheduler installed them.
  void StartDiscovery();
  void StopDiscovery();
  bool DiscoveryWanted() const { return FWanted.load(); }
  struct TScanHooks {
    std::function<void()> Start;
    std::function<void()> Stop;
  };
  void SetScanHooks(TScanHooks hooks);

  // The LAN last requested for a scan (-1 before the first); carried in host results.
  std::int32_t CurrLanID() const { return FCurrLanID.load(); }
  void SetCurrLanID(std::int32_t id) { FCurrLanID.store(id); }

  // Fired with each host result and each finished LAN scan (installed by the program).
  THostResEvent HostResEvent;
  TScanLanEvent ScanLanEvent;

 private:
  // Everything a stream load replaces, so that a load can build it aside and swap it in.
  struct TLists {
    TScanLanArray LAN;
    std::vector<std::unique_ptr<TLanHosts>> Hosts;
    std::int32_t MaxID = 0;
    double TimeStamp = 0;
    TLists Copy() const;
  };
  static int AddLanTo(TLists& lists, const TScanLan& lan, bool keepID, bool force);
  static bool CanBeAddedTo(const TLists& lists, const TScanLANParams& params);
  static TLanHosts* FindHostsIn(TLists& lists, std::int32_t agent, std::uint32_t ip);
  static void ChangeParamsIn(TLists& lists, int index, const TScanLANParams& params,
                             const TScanInfo* info);
  // Notes whether discovery is wanted, then calls the matching scan hook outside the lock.
  void SetWanted(bool wanted);

  std::recursive_mutex FLock;
  TLists FLists;
  std::atomic<bool> FModified{false};
  std::atomic<bool> FWanted{false};
  std::atomic<std::int32_t> FCurrLanID{-1};
  TScanHooks FHooks;
};

// ---------------------------------------------------------------------------------------------
// Messages (8-bit text, each ending with CR)

// "orviknetHostRes\n<lan id>\n<now hex>\n<byte count>\n<section>\r"
std::string FormatHostResult(std::int32_t lanId, const TScanHostRes& res, double now);
// "orviknetNetStatus\n<id>\n<now-Started hex>\n<now-Finished hex>\n<TestTime>\n<Threads>\n\n\r"
std::string FormatNetStatus(std::int32_t id, const TScanInfo& info, double now);

}  // namespace orvik
