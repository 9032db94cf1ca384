// Start-up registration of the host platform tests and list queries.
#pragma once

namespace orvik {

// Installs the drive, share and registry layers and the share connector, and registers
// "TEST-Reg", "TEST-DiskSpace2", "TEST-UNC", "TEST-FolderSize", "TEST-CountFiles",
// "GetDriveList" and "GetFilesList".
void RegisterHostPlatformHandlers();

// Registers "TEST-FileExists", "TEST-FileHash", "TEST-FileCompare", "TEST-TextLog2",
// "TEST-TextLog3" and "TEST-CompFolders".
void RegisterHostFileHandlers();

}  // namespace orvik
