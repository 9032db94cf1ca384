// The management-data engines: the generic counter test, the dominant-process finders, and
// the disk, memory, processor and event-message readers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "checks/wmi/wmi_query.h"
#include "common/dates.h"

namespace orvik {

inline constexpr size_t kWmiReplyLimit = 32768;

// --- Counter test ---

struct TWmiCounterRun {
  std::string FHost, FNameSpace = "root\\cimv2";
  int32_t FAuthLevel = 0;
  std::string FUser, FPassword, FQuery, FProperty;
  uint8_t FSumMode = 0;       // 0 each row, 1 average, 2 sum, 3 row count
  int32_t FCompareMode = 0;   // 0..14
  std::string FCompareValue;  // the limit
  // The local time of the run, which the change modes measure from the previous run's time and
  // which a sum, an average or a row count keeps for the next run; empty: the clock's (tests
  // pin it).
  std::function<TDateTime()> FNow;
};

// Runs the query and compares; returns -1 when the query did not run, 0 for no row, 1 for
// rows. codePage, previousValue and previousTime are read and updated.
int32_t RunWmiCounterTest(const TWmiCounterRun& run, int32_t& codePage, double& previousValue,
                          TDateTime& previousTime, uint8_t& status, std::string& reply);

bool CheckWmiAvailable(std::string& errorText);

// True when the whole text converts to a signed 64-bit integer.
bool IsInt64Text(const std::string& text);

// --- Process finders ---

struct TTopProcessRec {
  std::string procname;
  int32_t procID = 0;
  double value = 0;
};
using TTopProcessTable = std::array<TTopProcessRec, 6>;

bool TopProcessTest(const std::string& host, const std::string& list, const std::string& user,
                    const std::string& password, uint8_t kind, std::string& name,
                    std::string& ownerDomain, std::string& ownerUser, int32_t& pid, double& value,
                    std::string& errorText);
bool FindTopProcessByCounter(TWMI& wmi, const std::string& list, const std::string& counterName,
                             std::string& name, int32_t& pid, int64_t& value,
                             std::string& errorText);
bool FindTopProcessByCpu(TWMI& wmi, const std::string& list, std::string& name, int32_t& pid,
                         double& value, std::string& errorText);
bool FindTopProcesses(const std::string& host, const std::string& user,
                      const std::string& password, TTopProcessTable& top,
                      std::string& errorText);
bool GetProcessOwner(TWMI& wmi, int32_t pid, std::string& domain, std::string& user,
                     std::string& errorText);

// --- Disk, memory, processor, event message ---

struct TDriveSpaceRec {
  std::string DriveID;
  std::string DriveName;
  int64_t Size = 0;       // KB
  int64_t FreeSpace = 0;  // KB
};
using TDriveSpaceTable = std::array<TDriveSpaceRec, 5>;

bool WmiDiskFreeTest(const std::string& host, const std::string& user,
                     const std::string& password, bool fixed, bool removable, bool network,
                     bool useList, const std::string& driveList, bool percent, std::string& drive,
                     std::string& label, int64_t& value, int64_t& freePercent, int64_t& freeKB,
                     std::string& errorText);
bool WmiDriveList(const std::string& host, const std::string& user, const std::string& password,
                  bool fixed, bool removable, bool network, int32_t& count,
                  TDriveSpaceTable& drives, std::string& errorText);
// Kinds: 0 physical memory, 1 page files, 2 commit charge. Bytes.
bool WmiMemoryUsage(const std::string& host, const std::string& user,
                    const std::string& password, uint8_t kind, int64_t& total, int64_t& free,
                    std::string& errorText);
bool WmiPhysicalMemory(const std::string& host, const std::string& user,
                       const std::string& password, int64_t& total, int64_t& available,
                       std::string& errorText);
bool WmiCpuLoad(const std::string& host, const std::string& user, const std::string& password,
                double& load, std::string& errorText);
bool WmiEventMessage(uint32_t recordNumber, const std::string& host, const std::string& logFile,
                     const std::string& user, const std::string& password, int32_t& codePage,
                     std::string& message, std::string& errorText);

// Reads "\Memory\Available Mbytes" of a machine (the memory reader's fall-back): 0 and the
// value, or a non-zero code and an error text. Only this machine can be read here.
int32_t ReadAvailableMbytes(const std::string& host, const std::string& user,
                            const std::string& password, double& value, std::string& errorText);

}  // namespace orvik
