// Host tests over the management layer: the generic counter test ("TEST-WMI"), the dominant
// process ("TEST-TopProc"), security products ("TEST-AvStatus"), installed updates
// ("TEST-WUpdates"), memory of a Windows host or an SNMP device ("TEST-Memory"), Hyper-V hosts
// and ESXi hosts ("TEST-VM"), disk S.M.A.R.T. data ("TEST-SMART"), IIS counters ("TEST-IIS")
// and the host-information queries ("getsysinfo1", "getsysinfo2").
// The handlers read and check the request lines, apply the local-target rule, call the engine
// and lay out the reply; the engines live in checks/wmi and the SNMP readers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "checks/wmi/smart_data.h"
#include "checks/wmi/esxi_checks.h"
#include "checks/wmi/wmi_engines.h"
#include "checks/wmi/wmi_inventory.h"
#include "core/handlers.h"

namespace orvik {

// Host-record roles of the memory and VM tests.
inline constexpr int32_t kRoleWmiMemory = 512;
inline constexpr int32_t kRoleSnmpMemory = 128;
inline constexpr int32_t kRoleHyperV = 0x10200;
inline constexpr int32_t kRoleEsxi = 0x8000;

// Pause between the two samples of "TEST-IIS", also sent in the reply.
inline constexpr int32_t kIisSamplePauseMs = 3000;

// The engines the handlers call. Each member starts as the real engine; tests replace members
// to stand in for hosts that are not here.
struct TWmiTestEngines {
  std::function<int32_t(const TWmiCounterRun&, int32_t&, double&, TDateTime&, uint8_t&,
                        std::string&)>
      CounterTest = RunWmiCounterTest;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&, uint8_t, std::string&, std::string&, std::string&,
                     int32_t&, double&, std::string&)>
      TopProcess = TopProcessTest;
  std::function<bool(const std::string&, const std::string&, const std::string&, bool&, bool&,
                     std::string&, std::string&)>
      SecurityCenter = SecurityCenterProductStatus;
  std::function<bool(const std::string&, const std::string&, const std::string&, std::string&,
                     int32_t&, std::string&)>
      Defender = DefenderStatus;
  std::function<bool(const std::string&, const std::string&, const std::string&, std::string&,
                     int32_t&, int32_t&, std::string&)>
      Kaspersky = KasperskyStatus;
  std::function<bool(const std::string&, const std::string&, const std::string&, std::string&,
                     std::string&, int32_t&, int32_t&, std::string&)>
      Eset = EsetStatus;
  std::function<bool(const std::string&, const std::string&, const std::string&, uint8_t,
                     std::string&, TDateTime&, std::string&)>
      Updates = WindowsUpdatesStatus;
  std::function<bool(const std::string&, const std::string&, const std::string&, uint8_t,
                     int64_t&, int64_t&, std::string&)>
      MemoryUsage = WmiMemoryUsage;
  std::function<bool(const std::string&, const std::string&, const std::string&, int64_t&,
                     int64_t&, std::string&)>
      PhysicalMemory = WmiPhysicalMemory;
  std::function<bool(const std::string&, const std::string&, const std::string&, double&,
                     std::string&)>
      CpuLoad = WmiCpuLoad;
  std::function<bool(const std::string&, const std::string&, const std::string&, bool,
                     const std::string&, bool, bool, uint8_t&, std::string&)>
      HyperVState = HyperVStateTest;
  std::function<bool(const std::string&, const std::string&, const std::string&, double&,
                     std::string&)>
      HyperVHostCpu = HyperVHostCpuLoad;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&, std::string&, double&, std::string&)>
      HyperVVmCpu = HyperVVmCpuLoad;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&, std::string&, double&, std::string&)>
      HyperVMemory = HyperVMemoryPressure;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&, TSmartArrEx&, std::string&)>
      Smart = SmartStatusTest;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&, TIISMainRec&, std::string&)>
      IisSite = IisSiteCounters;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     TIISCacheRec&, std::string&)>
      IisCache = IisCacheCounters;
  // The pause between two IIS samples.
  std::function<void(int32_t ms)> Sleep;
  // ESXi hosts.
  std::function<bool(const std::string&, const std::string&, const std::string&, int32_t, bool,
                     uint8_t&, std::string&)>
      EsxiHealth = EsxiHealthStatus;
  std::function<bool(const std::string&, const std::string&, const std::string&, int32_t,
                     double&, double&, std::string&)>
      EsxiUsage = EsxiHostUsage;
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&, int32_t, double&, std::string&, std::string&,
                     std::string&)>
      EsxiDatastore = EsxiDatastoreTest;
  std::function<bool(const std::string&, const std::string&, const std::string&, int32_t,
                     const std::string&, bool, bool, std::string&, uint8_t&, std::string&)>
      EsxiState = EsxiVmState;
  std::function<bool(const std::string&, const std::string&, const std::string&, int32_t,
                     const std::string&, bool, std::string&, double&, double&, std::string&)>
      EsxiVmLoad = EsxiVmUsage;
  std::function<bool(const std::string&, const std::string&, const std::string&, int32_t,
                     const std::string&, std::string&, double&, std::string&, std::string&)>
      EsxiDisks = EsxiVmDisks;
};

// The engines in use; tests change members and call ResetWmiTestEngines afterwards.
TWmiTestEngines& WmiTestEngines();
void ResetWmiTestEngines();

// The systems list of "TEST-VM": commas outside double quotes become LF, quotes are dropped
// and the result is framed by LF.
std::string VmSystemList(const std::string& line);

// One IIS sample as reply lines, each a decimal number ended by LF.
std::string FormatIisCounters(const TIISMainRec& rec);
std::string FormatIisCacheCounters(const TIISCacheRec& rec);

void HandleWMI(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleTopProc(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleAvStatus(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleWUpdates(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleMemory(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleVM(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleSMART(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleIIS(std::string& reply, const std::string& params, TTestHostRec& host);
// The host-information list queries; they need both the "SNMP" and the "WMI" test.
void HandleGetSysInfo1(std::string& reply, const std::string& params);
void HandleGetSysInfo2(std::string& reply, const std::string& params);

// Joins the eight tests and the two host-information queries to the handler tables, and the
// ESXi reader to the datastore list query.
void RegisterWmiTestHandlers();

}  // namespace orvik
