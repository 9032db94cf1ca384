// Performance counters by path, read from what Linux keeps in /proc: a counter path
// "\\host\Object(instance)\Counter" names one figure (names compare without letter case), a
// query collects it twice and turns the two readings into one value, as the system's counter
// library does. Status codes are that library's numbers; their texts form the message table of
// PerfCounterModule() (see platform/os_errors.h).
//
// Objects served from /proc:
//   Processor(_Total|n)      % Processor Time, % Idle Time, % User Time, % Privileged Time
//   Memory                   Available Bytes, Available KBytes, Available MBytes, Committed Bytes,
//                            Commit Limit, Cache Bytes, Pages/sec
//   LogicalDisk(C:|_Total)   % Free Space, Free Megabytes (through the drive map)
//   PhysicalDisk(sda|_Total) Disk Reads/sec, Disk Writes/sec, Disk Read Bytes/sec,
//                            Disk Write Bytes/sec, Disk Bytes/sec, % Disk Time,
//                            Current Disk Queue Length
//   Network Interface(name)  Bytes Received/sec, Bytes Sent/sec, Bytes Total/sec,
//                            Packets Received/sec, Packets Sent/sec, Packets/sec
//   System                   Processes, Threads, System Up Time, Processor Queue Length,
//                            Context Switches/sec
//   Process(name[#n])        % Processor Time, Working Set, Private Bytes, Virtual Bytes,
//                            Thread Count, Handle Count, ID Process
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik::platform {

// Statuses, in the counter library's numbering.
inline constexpr uint32_t PDH_CSTATUS_VALID_DATA = 0;
inline constexpr uint32_t PDH_CSTATUS_NO_MACHINE = 0x800007D0u;
inline constexpr uint32_t PDH_CSTATUS_NO_INSTANCE = 0x800007D1u;
inline constexpr uint32_t PDH_NO_DATA = 0x800007D5u;
inline constexpr uint32_t PDH_CSTATUS_NO_OBJECT = 0xC0000BB8u;
inline constexpr uint32_t PDH_CSTATUS_NO_COUNTER = 0xC0000BB9u;
inline constexpr uint32_t PDH_CSTATUS_INVALID_DATA = 0xC0000BBAu;
inline constexpr uint32_t PDH_INVALID_HANDLE = 0xC0000BBCu;
inline constexpr uint32_t PDH_INVALID_ARGUMENT = 0xC0000BBDu;
inline constexpr uint32_t PDH_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0u;
inline constexpr uint32_t PDH_INVALID_DATA = 0xC0000BC6u;
// A path that names more than one instance (a wildcard, or a process name several processes
// share) cannot give one formatted value.
inline constexpr uint32_t kPerfMultipleInstances = 288;

// The handle under which the message table of the statuses is registered.
const void* PerfCounterModule();

struct TCounterPath {
  std::string FMachine;  // without the leading "\\"; empty: this machine
  std::string FObject;
  std::string FInstance;  // empty when the path names none
  bool FHasInstance = false;
  std::string FCounter;
};

// Splits a counter path; false for text that is not one ("\Object\Counter" at least).
bool ParseCounterPath(const std::string& path, TCounterPath& parsed);

// How two readings of a counter make its value.
enum class TCounterKind {
  Gauge,     // the second reading as it stands
  Rate,      // change of the value per second of the readings' clock
  Fraction,  // 100 x change of the value / change of the base
};

struct TRawCounter {
  TCounterKind FKind = TCounterKind::Gauge;
  double FValue = 0;
  double FBase = 0;
  int64_t FTimeNs = 0;  // monotonic clock of the reading
};

// Where counter readings come from.
class TCounterSource {
 public:
  virtual ~TCounterSource() = default;
  // 0 when the path of this machine names a counter here; else NO_OBJECT, NO_COUNTER or
  // NO_INSTANCE. A "*" instance is valid wherever the object has instances.
  virtual uint32_t Validate(const TCounterPath& path) const = 0;
  // One reading: 0, a status, or kPerfMultipleInstances when the instance names several.
  virtual uint32_t Read(const TCounterPath& path, TRawCounter& raw) const = 0;
};

// The counters of this machine, read from /proc and the drive map.
std::shared_ptr<const TCounterSource> ProcCounterSource();

// Counters from a text file (tests and demonstrations): lines "\Object(instance)\Counter=value"
// or "\Object\Counter=value", read afresh on every reading; every counter is a gauge.
std::shared_ptr<const TCounterSource> FileCounterSource(const std::string& fileName);

// Replaces the source of this machine's counters (nullptr: /proc again).
void SetCounterSource(std::shared_ptr<const TCounterSource> source);

// True when a machine name names this machine: empty, ".", "localhost", a "127." address or
// the host name (letter case ignored), or whatever the host path map counts as local.
bool IsThisMachine(const std::string& machine);

// The counter library's calls, on the current source.
uint32_t PerfValidatePath(const std::string& path);

class TPerfQuery {
 public:
  // Adds the query's one counter; 0 or the path's status.
  uint32_t AddCounter(const std::string& path);
  // Takes one reading of the counter.
  uint32_t Collect();
  // The value from the last two readings.
  uint32_t FormattedDouble(double& value) const;

 private:
  std::shared_ptr<const TCounterSource> FSource;
  TCounterPath FPath;
  bool FAdded = false;
  int FReadings = 0;
  uint32_t FLastStatus = 0;
  TRawCounter FPrevious, FCurrent;
};

// One process as the process list and the process counters see it: its id, its name (the
// kernel's short name, or the program's name from its command line when the short name was
// cut at 15 characters) and its processor time in clock ticks.
struct TProcessEntry {
  pid_t FPid = 0;
  std::string FName;
  uint64_t FTicks = 0;
  int64_t FThreads = 0;
};
// The running processes in the order of their ids, from `procRoot` ("/proc").
std::vector<TProcessEntry> ListProcesses(const std::string& procRoot = "/proc");

}  // namespace orvik::platform
