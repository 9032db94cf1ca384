// S.M.A.R.T. data of a machine's disks from the storage driver's failure-prediction classes:
// the drive's own prediction, the first failing attribute and nine attributes' raw values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/server_vocabulary.h"

namespace orvik {

// Decodes one disk's attribute bytes against its threshold bytes into info (from 12-byte
// slots at index 2). The walk ends at an id lower than the one before and at the last whole
// slot.
void DecodeSmartAttributes(const std::vector<uint8_t>& attributes,
                           const std::vector<uint8_t>& thresholds, TDiskSmartInfo& info);

// Every disk (at most 512) by its instance name; skipList holds LF-framed names to leave out.
bool SmartStatusTest(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& skipList, TSmartArrEx& disks, std::string& errorText);

// The first three disks as "Disk0".."Disk2"; count 4 means more than three.
bool SmartInventory(const std::string& host, const std::string& user, const std::string& password,
                    int32_t& count, std::array<TDiskSmartInfo, 3>& disks, std::string& errorText);

}  // namespace orvik
