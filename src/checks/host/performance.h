// Performance counters, the process list and processor usage: the counter reading of
// "TEST-PerfCounter" (directly, under the counter lock, or through the ctrprobe program), the
// process list and processor sampler read from performance data blocks, and the handlers of
// "TEST-PerfCounter", "TEST-Process", "TEST-CPU", "GetProcessesList" and "GetProcListSNMP".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handlers.h"

namespace orvik {

// Pauses of the readers (the interval between two collections, the pause between attempts, the
// processor sampler's 1350 ms). Tests install one that does not wait; nullptr restores sleeping.
using TPerfSleep = std::function<void(int64_t ms)>;
void SetPerfSleep(TPerfSleep sleep);
// Pauses through the installed hook, or sleeps.
void PerfSleep(int64_t ms);

// ---------------------------------------------------------------------------------------------
// Counter readings.

// "\\" and the host of a path "\\host\...", else empty.
std::string CounterHostPrefix(const std::string& path);

// The longest wait for the counter lock with `waiting` readings in progress (the caller
// included): 300000 ms plus 300 ms each.
int64_t PerfCounterLockTimeout(int32_t waiting);
// Takes the counter lock, waiting at most that long; false when the wait ran out.
bool WaitPerfCounterLock();
void ReleasePerfCounterLock();
// Readings in progress (waiting for the lock or reading), for tests.
int32_t PerfCounterWaiting();

// Result codes of PerfCounterTest besides 0 and the counter statuses.
inline constexpr int32_t kPerfException = -1;
inline constexpr int32_t kPerfNoLibrary = -2;
inline constexpr int32_t kPerfProbeFailed = -3;

// Reads one counter in the work mode of the settings. 0 with the value and an empty error text,
// else a status or one of the codes above with the error text. `probeOnly` is accepted for
// callers that pass it and changes nothing.
int32_t PerfCounterTest(const std::string& path, bool useCredentials, const std::string& user,
                        const std::string& password, double& value, std::string& errorText,
                        bool probeOnly = false);

// The probe program's name in the program folder.
inline constexpr const char* kCtrProbeName = "ctrprobe";

void HandlePerfCounter(std::string& reply, const std::string& params, TTestHostRec& host);

// ---------------------------------------------------------------------------------------------
// Performance data blocks.

// The process names of a "Process" data block, in its order ("Idle" and "_Total" left out, an
// empty name as "unknown"). False with the error text for a block that is not whole.
bool ParseProcessBlock(std::string_view block, std::vector<std::u16string>* list,
                       std::string& errorText);

// One sample of the "Processor" object. The first sample fixes the instance count.
struct TCpuSample {
  int32_t FCount = -1;  // instances, unset before the first sample
  std::vector<uint64_t> FPrevious, FCurrent;
  uint64_t FPreviousTime = 0, FCurrentTime = 0;
};
bool ParseProcessorBlock(std::string_view block, TCpuSample& sample, std::string& errorText);
// Usage of instance `index` (0 to count-1) between the last two samples, as a fraction.
bool CpuSampleUsage(const TCpuSample& sample, int32_t index, double& usage, std::string& errorText);

// The longest wait of a processor sample for the performance-data lock.
int64_t CpuLockTimeout(int32_t waiting, uint8_t workMode);

// Names of the processes of a machine (empty: this one) from its performance data.
bool ReadProcessList(const std::string& computer, std::vector<std::u16string>* list,
                     std::string& errorText);
// Processes of that name (ASCII letters compared without case); -1 with the error text.
int32_t CountProcesses(const std::string& computer, const std::string& name,
                       std::string& errorText);
// Processor usage in percent; index -1 is the total. False with the error text.
bool GetCpuUsage(const std::string& computer, int32_t index, double& usage, std::string& errorText);

// ---------------------------------------------------------------------------------------------
// NetWare servers. The client library is reached through a binding that this system cannot
// make; tests install one.
struct TNetwareBinding {
  std::function<int32_t()> FCallsInit;
  std::function<int32_t(const std::string& server, uint32_t& connection)> FOpenConnByName;
  // Fills at most 148 bytes of the server's information record.
  std::function<int32_t(uint32_t connection, uint8_t* info)> FGetFileServerInfo;
  std::function<void(uint32_t connection)> FCloseConn;
};
// nullptr: no binding (the default).
void SetNetwareBinding(const TNetwareBinding* binding);
std::string NetwareErrorText(int32_t code);
double GetNetwareCpuUsage(const std::string& server, std::string& errorText);

// The bulk size of "GetProcListSNMP" from its request line.
int32_t ProcListBulkSize(const std::string& line);

void HandleProcess(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleCPU(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleGetProcessesList(std::string& reply, const std::string& params);
void HandleGetProcListSNMP(std::string& reply, const std::string& params);

// Serves this machine's performance data and joins the five requests to the handler tables.
void RegisterHostPerfHandlers();

}  // namespace orvik
