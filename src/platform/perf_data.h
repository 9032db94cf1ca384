// Performance data blocks: the binary layout of the performance-data registry root (a data
// block holding objects, each with counter definitions and instances with their counter blocks,
// 64-bit layout, little-endian, offsets relative to the structure that holds them), a builder for
// such blocks, and the blocks of this machine made from /proc and served through the registry
// layer under THKey::PerformanceData, with the counter names under the local machine's
// "software\microsoft\windows nt\currentversion\perflib\009" value "Counters".
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// Field offsets and sizes of the structures.
namespace perf_layout {
// Data block header.
inline constexpr size_t kBlockSignature = 0;  // "PERF" in UTF-16
inline constexpr size_t kBlockTotalByteLength = 20;
inline constexpr size_t kBlockHeaderLength = 24;
inline constexpr size_t kBlockNumObjectTypes = 28;
inline constexpr size_t kBlockPerfTime100nSec = 72;
inline constexpr size_t kBlockSystemNameLength = 80;
inline constexpr size_t kBlockSystemNameOffset = 84;
inline constexpr size_t kBlockSize = 88;
// Object type.
inline constexpr size_t kObjTotalByteLength = 0;
inline constexpr size_t kObjDefinitionLength = 4;
inline constexpr size_t kObjHeaderLength = 8;
inline constexpr size_t kObjNameTitleIndex = 12;
inline constexpr size_t kObjNumCounters = 32;
inline constexpr size_t kObjNumInstances = 40;
inline constexpr size_t kObjSize = 64;
// Counter definition.
inline constexpr size_t kCtrByteLength = 0;
inline constexpr size_t kCtrNameTitleIndex = 4;
inline constexpr size_t kCtrCounterType = 28;
inline constexpr size_t kCtrCounterSize = 32;
inline constexpr size_t kCtrCounterOffset = 36;
inline constexpr size_t kCtrSize = 40;
// Instance definition.
inline constexpr size_t kInstByteLength = 0;
inline constexpr size_t kInstNameOffset = 16;
inline constexpr size_t kInstNameLength = 20;
inline constexpr size_t kInstSize = 24;
// Counter block: its byte length, then the values.
inline constexpr size_t kBlockByteLength = 0;
}  // namespace perf_layout

// Title indexes of the names this machine's blocks use.
inline constexpr uint32_t kPerfProcessorTimeIndex = 6;
inline constexpr uint32_t kPerfProcessIndex = 230;
inline constexpr uint32_t kPerfProcessorIndex = 238;
inline constexpr uint32_t kPerfIdProcessIndex = 784;

// Little-endian reads and writes at a byte offset; the caller checks the bounds.
inline uint32_t PerfGet32(std::string_view data, size_t at) {
  uint8_t b[4];
  std::memcpy(b, data.data() + at, 4);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
inline uint64_t PerfGet64(std::string_view data, size_t at) {
  return uint64_t{PerfGet32(data, at)} | uint64_t{PerfGet32(data, at + 4)} << 32;
}
void PerfPut32(std::string& data, size_t at, uint32_t value);
void PerfPut64(std::string& data, size_t at, uint64_t value);

struct TPerfInstanceContent {
  std::u16string FName;
  std::vector<uint64_t> FValues;  // one per counter of the object
};

struct TPerfObjectContent {
  uint32_t FTitleIndex = 0;
  std::vector<uint32_t> FCounterIndexes;  // 64-bit counters, in this order in every block
  std::vector<uint32_t> FCounterTypes;    // same length, or empty for raw counts
  std::vector<TPerfInstanceContent> FInstances;
};

// A whole data block with the objects in order.
std::string BuildPerfDataBlock(const std::vector<TPerfObjectContent>& objects,
                               uint64_t perfTime100nSec, std::u16string_view systemName);

// This machine's blocks: the processes (every process, then "Idle" and "_Total", with their
// processor time in 100 ns and process id) and the processors (one instance per processor and
// "_Total" last, each with its idle time in 100 ns). The time stamp is the monotonic clock in
// 100 ns.
TPerfObjectContent ProcessObjectContent();
TPerfObjectContent ProcessorObjectContent();
uint64_t PerfTimeNow100nSec();

// The "Counters" value: pairs of index and name, as one NUL-separated text.
std::string PerfCounterNames();

// Serves the blocks and the names through the registry layer ("230": processes, "238":
// processors, "Global": both). Called at start-up; tests may call it again.
void InstallPerformanceData();

}  // namespace orvik::platform
