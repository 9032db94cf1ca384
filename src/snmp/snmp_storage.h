// Memory, storage areas and disk space of a device over SNMP (UCD-SNMP memory objects,
// HOST-RESOURCES storage table, NetApp volume table).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snmp/snmp_tool.h"

namespace orvik {

// Total and free memory in bytes; kind 0 physical, 1 swap, 2 virtual. UCD-SNMP objects first,
// else the storage table's memory rows.
bool SnmpMemoryCounters(const TSnmpToolRec& rec, uint8_t kind, int64_t& total, int64_t& free,
                        std::u16string& errorText);

// Storage areas as lines "description TAB size KB TAB used KB" (at most rowLimit lines); memory
// areas only with includeMemory. deviceKind 8 reads a NetApp filer's volume table.
bool SnmpStorageList(const TSnmpToolRec& rec, int32_t rowLimit, std::vector<std::u16string>& list,
                     std::u16string& errorText, bool includeMemory, int32_t bulkSize,
                     uint8_t deviceKind);

// The selected disk with the least free space (percent or KB); selected by type flags, or by
// the blank-separated names ("d*" for a prefix) in name mode. value is thousandths of a
// percent with percentMode, else free KB.
bool SnmpDiskSpace(const TSnmpToolRec& rec, bool fixedDisks, bool removableDisks, bool networkDisks,
                   bool nameMode, const std::string& diskNames, bool percentMode,
                   std::string& diskName, std::string& description, int64_t& value,
                   int64_t& freePercent, int64_t& freeKB, std::u16string& errorText,
                   int32_t bulkSize);

// Keeps the rows of a walk's main list and of one of its column lists that share a row index
// (the last arc of the line's identifier), in order; units (when not empty) follows the main
// list's rows. Raises ESnmpError "no consistent items" or "inconsistent data".
void AlignRowLists(std::vector<std::string>& mainList, std::vector<std::string>& column,
                   std::vector<int64_t>& units);

// Whether a disk name is among the names (lower case, blank-terminated, "*" suffix a prefix).
bool DiskNameMatches(const std::string& name, const std::string& namesLower);

}  // namespace orvik
