// Drive space, share space and folder size tests, and the drive list of the server's editors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/handlers.h"

namespace orvik {

// The chosen local drive with the least free space: value is the free percentage times 1000
// (percent flag) or free KB; false with "no disk" when no drive qualifies. Drives whose total
// size is 0 are skipped.
bool GetLocalDiskSpace(bool fixed, bool removable, bool network, bool listFlag,
                       const std::string& driveList, bool percent, std::string& drive,
                       std::string& label, int64_t& value, int64_t& percentFree, int64_t& freeKB,
                       std::string& error);

// Sizes of the file system of a share or path; up to two attempts 900 ms apart. On failure
// `lastError` holds the system's error code.
bool GetUncFreeSpace(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& available,
                     uint32_t& lastError);

// Bytes of the files below a path (a folder, or a folder and a mask); -1 when the path matches
// nothing. A folder already on the current path is not entered again.
int64_t GetFolderSize(const std::string& path, bool recurse);

// Lines "X:\" [TAB type] [TAB file system] [TAB "[" label "]"], CR LF between them.
std::string ListDrives(bool withType, bool withFileSystem, bool withLabel);

void HandleDiskSpace2(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleUNC(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleFolderSize(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleGetDriveList(std::string& reply, const std::string& params);
void HandleGetFilesList(std::string& reply, const std::string& params);

}  // namespace orvik
