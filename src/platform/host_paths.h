// Drives, shares and folder listings as the host tests see them.
//
// Requests name files the way the server writes them: "C:\logs\app.log", "\\host\share\dir"
// or, on this system, "/var/log/app.log". A drive map turns letters into folders (C: is "/"
// unless configured otherwise) and a share map turns "\\host\share" of this machine into a
// folder, optionally open only to listed accounts that have connected first. Names compare
// without regard to letter case where the server's system would; paths that climb above their
// drive or share folder ("C:\..\etc") name nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvik::platform {

struct TShareEntry {
  std::string FHost;    // lower-case; empty: any name of this machine
  std::string FName;    // lower-case share name
  std::string FFolder;  // the folder it shows, ending with "/"
  // Accounts allowed to connect (lower-case name -> password check text for FCheckPassword);
  // none: everyone may use the share without connecting.
  std::map<std::string, std::string> FAccounts;
};

struct THostPathConfig {
  std::map<char, std::string> FDrives = {{'C', "/"}};  // upper-case letter -> folder ending "/"
  std::vector<TShareEntry> FShares;
  // True for the names of this machine (host name, "localhost", its addresses).
  std::function<bool(const std::string& host)> FIsLocalName;
  // True when `password` matches the check text stored for an account.
  std::function<bool(const std::string& check, const std::string& password)> FCheckPassword;
};

// Where the configuration comes from; asked on every use, so a source may reload it. Without
// one (or when it gives nullptr) the built-in configuration applies: C: is "/", no shares.
using THostPathSource = std::function<std::shared_ptr<const THostPathConfig>()>;
void SetHostPathSource(THostPathSource source);
std::shared_ptr<const THostPathConfig> HostPathConfig();

// The accounts the current thread's request presented for share access (a test of two
// folders may present one for each); set by a request's handler for the time it runs.
class TShareAccountScope {
 public:
  explicit TShareAccountScope(const std::string& user);
  explicit TShareAccountScope(std::vector<std::string> users);
  ~TShareAccountScope();
  TShareAccountScope(const TShareAccountScope&) = delete;
  TShareAccountScope& operator=(const TShareAccountScope&) = delete;

 private:
  std::vector<std::string> FSaved;
};

// The local path (UTF-8) of a path as requests write it; the last part may be a mask and is
// kept as it stands, as is a trailing separator. False when the path names nothing this
// machine serves: an unknown drive or share, another machine, a climb above the mapped
// folder, a relative path, or a share open only to accounts that the current thread's
// account has not connected as.
bool MapHostPath(const std::string& path, std::string& local);

// Share connections, keyed by remote name and account; a connection unused for 10 minutes
// lapses. AddShareConnection answers 0, ERROR_BAD_NETPATH (another machine),
// ERROR_BAD_NET_NAME (no such share), ERROR_LOGON_FAILURE (account not allowed or wrong
// password), ERROR_NO_NET_OR_BAD_PATH (the path below the share does not exist),
// ERROR_DIRECTORY (it is not a folder) or ERROR_SESSION_CREDENTIAL_CONFLICT (another account
// holds a connection to the same name). A remote name of a machine alone connects to it.
uint32_t AddShareConnection(const std::string& remote, const std::string& user,
                            const std::string& password);
// Drops every connection to the remote name; false when there was none.
bool CancelShareConnection(const std::string& remote);
// Forgets all connections (tests).
void ClearShareConnections();
// The idle time after which a connection lapses (tests shorten it).
void SetShareIdleLimit(std::time_t seconds);

// ---------------------------------------------------------------------------------------------
// Drives.

// Drive kinds in the system's numbering.
inline constexpr uint32_t DRIVE_UNKNOWN = 0;
inline constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr uint32_t DRIVE_REMOVABLE = 2;
inline constexpr uint32_t DRIVE_FIXED = 3;
inline constexpr uint32_t DRIVE_REMOTE = 4;
inline constexpr uint32_t DRIVE_CDROM = 5;
inline constexpr uint32_t DRIVE_RAMDISK = 6;

// Bit n set for each mapped drive letter ('A' + n) whose folder exists.
uint32_t LogicalDrives();
// The kind of the file system holding a local folder: from the mount table (network file
// systems are remote, tmpfs and ramfs RAM disks, iso9660 and udf CD-ROMs), else removable when
// the block device says so, else fixed. DRIVE_NO_ROOT_DIR when the folder does not exist.
uint32_t DriveTypeOf(const std::string& localFolder);
// File system name (upper-case) and volume label of the file system holding a folder; false
// when the folder does not exist.
bool VolumeInformation(const std::string& localFolder, std::string& label, std::string& fsName);
// Sizes of the file system holding a path: bytes available to us, total bytes, free bytes.
// False with errno set on failure.
bool DiskFreeSpace(const std::string& localPath, uint64_t& available, uint64_t& total,
                   uint64_t& free);

// ---------------------------------------------------------------------------------------------
// Listings.

// True when a name matches a mask as the server's system matches them: "*" any run, "?" one
// character, letter case ignored, and a mask ending in ".*" also matches the names that match
// it without that ending ("*.*" matches every name, "report.*" matches "report").
bool MatchesFileMask(const std::string& name, const std::string& mask);

struct TDirEntry {
  std::string FName;
  bool FIsDir = false;     // a folder, or a link to one
  int64_t FSize = 0;       // 0 for folders
  timespec FWriteTime{};   // last write (UTC)
  timespec FCreateTime{};  // birth time where the file system keeps one, else last write
  uint32_t FAttributes = 0;
  dev_t FDev = 0;
  ino_t FIno = 0;
};

// Calls `visit` for each entry of a local folder (not "." and "..") whose name matches `mask`
// (empty: every entry), links followed (a dangling link is listed as it stands), in name order
// (letter case ignored, then bytes). `visit` returns false to stop. A mask without wildcards is
// looked up directly first (exact name), then by a case-blind scan. False when the folder
// cannot be read.
bool ListFolderEntries(const std::string& localFolder, const std::string& mask,
                       const std::function<bool(const TDirEntry&)>& visit);

// Opens a local file for reading, links followed, only when it is a regular file: the open
// does not wait on a pipe or device (non-blocking, then checked), so no reader can be held by
// one. Returns the descriptor, or -1 with `error` set to an errno value (EISDIR for a folder,
// ENXIO for a pipe, device or socket).
int OpenRegularFile(const std::string& localPath, int& error);

// Facts of one local entry, links followed; false when it does not exist.
bool EntryFacts(const std::string& localPath, TDirEntry& entry);

}  // namespace orvik::platform
