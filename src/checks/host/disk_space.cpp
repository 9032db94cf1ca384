#include "checks/host/disk_space.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "checks/host/host_config.h"
#include "checks/host/host_files.h"
#include "checks/host/list_folder.h"
#include "checks/host/file_count.h"
#include "checks/net/target_host.h"
#include "checks/wmi/wmi_engines.h"
#include "checks/wmi/wmi_backend.h"
#include "common/url_text.h"
#include "common/dates.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/host_paths.h"
#include "platform/win32_errors.h"

namespace orvik {

namespace {

constexpr int kUncAttempts = 2;
constexpr auto kUncPause = std::chrono::milliseconds(900);

int64_t RoundEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

std::string DriveFolder(char letter) {
  auto config = platform::HostPathConfig();
  auto it = config->FDrives.find(letter);
  return it == config->FDrives.end() ? std::string() : it->second;
}

struct TDriveSpace {
  uint64_t Total = 0, Free = 0;
};

bool QueryDrive(const std::string& local, TDriveSpace& space) {
  uint64_t available = 0;
  return platform::DiskFreeSpace(local, available, space.Total, space.Free) && space.Total > 0;
}

using TFolderId = std::pair<dev_t, ino_t>;

// Size of the entries of `localFolder` matching `mask`; -1 when the listing finds nothing.
// Folders are entered with "*.*" when `enter` is set.
int64_t SizeOfListing(const std::string& localFolder, const std::string& mask, bool recurse,
                      bool enter, std::vector<TFolderId>& path) {
  int64_t total = 0;
  bool any = false;
  bool readable = platform::ListFolderEntries(localFolder, mask, [&](const platform::TDirEntry& e) {
    any = true;
    if (!e.FIsDir) {
      total += e.FSize;
      return true;
    }
    if (!enter) return true;
    const TFolderId id(e.FDev, e.FIno);
    for (const auto& on : path) {
      if (on == id) return true;  // a link back up the tree
    }
    path.push_back(id);
    int64_t sub = SizeOfListing(localFolder + e.FName + "/", "*.*", recurse, recurse, path);
    path.pop_back();
    if (sub > 0) total += sub;
    return true;
  });
  if (!readable) return -1;
  // A listing of a folder with a mask that takes "." always finds that entry.
  if (!any && !platform::MatchesFileMask(".", mask)) return -1;
  return total;
}

}  // namespace

bool GetLocalDiskSpace(bool fixed, bool removable, bool network, bool listFlag,
                       const std::string& driveList, bool percent, std::string& drive,
                       std::string& label, int64_t& value, int64_t& percentFree, int64_t& freeKB,
                       std::string& error) {
  drive.clear();
  label.clear();
  error.clear();
  value = -1;
  percentFree = 0;
  freeKB = 0;
  bool chosen = false;
  double chosenMeasure = 0;
  std::string chosenLocal;
  auto consider = [&](const std::string& name, const std::string& local) {
    TDriveSpace space;
    if (local.empty() || !QueryDrive(local, space)) return;
    const double percentValue =
        static_cast<double>(space.Free) / static_cast<double>(space.Total) * 100.0;
    const double measure = percent ? percentValue : static_cast<double>(space.Free);
    if (measure < 0 || (chosen && !(chosenMeasure > measure))) return;
    chosen = true;
    chosenMeasure = measure;
    chosenLocal = local;
    drive = name;
    percentFree = RoundEven(percentValue);
    freeKB = static_cast<int64_t>(space.Free / 1024);
  };
  const bool anyKind = fixed || removable || network;
  if (!anyKind && listFlag && driveList.size() == 2) {
    std::string local;
    if (MapRequestPath(driveList + "\\", local)) consider(driveList, local);
  } else {
    const uint32_t drives = platform::LogicalDrives();
    for (int bit = 2; bit < 26; ++bit) {
      if ((drives & (1u << bit)) == 0) continue;
      const char letter = static_cast<char>('A' + bit);
      const std::string name = std::string(1, letter) + ":";
      const std::string local = DriveFolder(letter);
      if (!(listFlag && driveList.find(name) != std::string::npos)) {
        if (!anyKind) continue;
        const uint32_t type = platform::DriveTypeOf(local);
        if (!((fixed && type == platform::DRIVE_FIXED) ||
              (removable && type == platform::DRIVE_REMOVABLE) ||
              (network && type == platform::DRIVE_REMOTE))) {
          continue;
        }
      }
      consider(name, local);
    }
  }
  if (!chosen) {
    error = "no disk";
    return false;
  }
  value = percent ? RoundEven(chosenMeasure * 1000) : RoundEven(chosenMeasure / 1024);
  std::string fsName, utf8Label;
  if (platform::VolumeInformation(chosenLocal, utf8Label, fsName)) label = Utf8ToAnsi(utf8Label);
  return true;
}

bool GetUncFreeSpace(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& available,
                     uint32_t& lastError) {
  total = free = available = 0;
  lastError = 0;
  for (int attempt = 1; attempt <= kUncAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kUncPause);
    std::string local;
    if (!MapRequestPath(path, local)) {
      lastError = platform::ERROR_BAD_NETPATH;
      continue;
    }
    if (platform::DiskFreeSpace(local, available, total, free)) return true;
    lastError = static_cast<uint32_t>(errno);
  }
  return false;
}

int64_t GetFolderSize(const std::string& path, bool recurse) {
  std::string p = path;
  if (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (p.size() == 2 && p[1] == ':') {
    p += "\\*.*";
  } else if (p.size() == 3 && p[1] == ':') {
    p += "*.*";
  }
  const size_t sep = p.find_last_of("\\/:");
  std::string folderPart = sep == std::string::npos ? std::string() : p.substr(0, sep + 1);
  if (folderPart.size() == 2 && folderPart[1] == ':') folderPart += "\\";
  const std::string mask = p.substr(sep == std::string::npos ? 0 : sep + 1);
  std::string local;
  if (!MapRequestPath(folderPart, local)) return -1;
  if (local.back() != '/') local.push_back('/');
  struct stat st;
  if (stat(local.c_str(), &st) != 0) return -1;
  std::vector<TFolderId> onPath{TFolderId(st.st_dev, st.st_ino)};
  const bool enter = recurse || p.find("*.*") == std::string::npos;
  return SizeOfListing(local, AnsiToUtf8(mask), recurse, enter, onPath);
}

std::string ListDrives(bool withType, bool withFileSystem, bool withLabel) {
  static const char* const kTypes[] = {"Unknown Type", "NO_ROOT_DIR", "REMOVABLE", "FIXED    ",
                                       "REMOTE   ",    "CDROM    ",   "RAMDISK  "};
  std::string text;
  const uint32_t drives = platform::LogicalDrives();
  for (int bit = 0; bit < 26; ++bit) {
    if ((drives & (1u << bit)) == 0) continue;
    const char letter = static_cast<char>('A' + bit);
    const std::string local = DriveFolder(letter);
    text += std::string(1, letter) + ":\\";
    const uint32_t type = platform::DriveTypeOf(local);
    if (withType) text += std::string("\t") + (type < 7 ? kTypes[type] : kTypes[0]);
    std::string label, fsName;
    if ((withFileSystem || withLabel) && type != platform::DRIVE_UNKNOWN &&
        type != platform::DRIVE_REMOVABLE && platform::VolumeInformation(local, label, fsName)) {
      if (withFileSystem) text += "\t" + fsName;
      if (withLabel) text += "\t[" + label + "]";
    }
    text += "\r\n";
  }
  return Utf8ToAnsi(TrimText(text));
}

void HandleDiskSpace2(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "FreeSpace")) {
    reply = "600\ntest is not allowed";
    return;
  }
  const std::string target = GetLineN(params, 1, true);
  std::string user = GetLineN(params, 2, true), password = GetLineN(params, 3, true);
  const bool percent = FlagToBool(GetLineN(params, 4, true));
  const bool fixed = FlagToBool(GetLineN(params, 5, true));
  const bool removable = FlagToBool(GetLineN(params, 6, true));
  const bool network = FlagToBool(GetLineN(params, 7, true));
  const bool listFlag = FlagToBool(GetLineN(params, 8, true));
  const std::string list = GetLineN(params, 9, true);

  std::string drive, label, error;
  int64_t value = -1, percentFree = 0, freeKB = 0;
  bool ok;
  const bool local = target.empty() || target == "<local computer>" || target == "localhost" ||
                     target.rfind("127.", 0) == 0;
  if (local) {
    ok = GetLocalDiskSpace(fixed, removable, network, listFlag, list, percent, drive, label, value,
                           percentFree, freeKB, error);
  } else {
    // This machine by another name (its host name, its address, "."): WMI's local provider,
    // which takes no account.
    if (IsLocalWmiHost(target)) {
      user.clear();
      password.clear();
    }
    ok = WmiDiskFreeTest(target, user, password, fixed, removable, network, listFlag, list, percent,
                         drive, label, value, percentFree, freeKB, error);
  }
  if (ok) {
    reply = "200\n" + std::to_string(value) + "\n" + BoolToFlag(percent) + "\n" + drive + "\n" +
            EscapeCRLF(label) + "\n" + std::to_string(freeKB) + "\n" + std::to_string(percentFree);
  } else {
    reply = "301\n" + EscapeCRLF(error);
  }
  host.FUser = local ? std::string() : user;
  host.FPswd = local ? std::string() : password;
  host.Fhost = target;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = ok;
}

void HandleUNC(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "UNC")) {
    reply = "600\ntest is not allowed";
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string path = GetLineN(params, 1, true);
  host.FUser.clear();
  host.FPswd.clear();
  ParseConnectAs(params, 2, host.FUser, host.FPswd, AnsiToWide(path));
  if (path.empty()) {
    reply = "501\nUNC not specified";
    return;
  }
  platform::TShareAccountScope account(host.FUser);
  uint64_t total = 0, free = 0, available = 0;
  uint32_t lastError = 0;
  const bool ok = GetUncFreeSpace(path, total, free, available, lastError);
  if (ok) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    reply = "200\n" + std::to_string(total) + "\n" + std::to_string(free) + "\n" +
            std::to_string(available) + "\n" + std::to_string(RoundEven(ms));
  } else {
    reply = "301\n" + SysErrorReply(lastError);
  }
  host.Fhost = HostFromPath(path);
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = ok;
}

void HandleFolderSize(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "FolderSize")) {
    reply = "600\ntest is not allowed";
    return;
  }
  std::string path = GetLineN(params, 1, true);
  const bool recurse = GetLineN(params, 2, true) == "1";
  if (FlagToBool(GetLineN(params, 8, true))) path = ExpandFileMacros(path);
  host.FUser.clear();
  host.FPswd.clear();
  ParseConnectAs(params, 3, host.FUser, host.FPswd, AnsiToWide(path));
  platform::TShareAccountScope account(host.FUser);
  const int64_t size = GetFolderSize(path, recurse);
  if (size < 0) {
    reply = "301\nFolder/File doesn`t exist";
  } else {
    reply = "200\n" + std::to_string(size) + "\n" + EscapeCRLF(path);
  }
  host.Fhost = HostFromPath(path);
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = size >= 0;
}

void HandleGetDriveList(std::string& reply, const std::string& params) {
  if (!AgentFlagByKey(false, "FreeSpace")) {
    reply = "600\noperation is not allowed";
    return;
  }
  try {
    reply = "200\n" + EscapeCRLF(ListDrives(FlagToBool(GetLineN(params, 1, true)),
                                            FlagToBool(GetLineN(params, 2, true)),
                                            FlagToBool(GetLineN(params, 3, true))));
  } catch (const std::exception& e) {
    reply = "301\n" + std::string(e.what());
  }
}

void HandleGetFilesList(std::string& reply, const std::string& params) {
  bool allowed = false;
  for (const char* key :
       {"FolderSize", "CountFiles", "FileExists", "FileCRC", "CompareFiles", "TextLog"}) {
    allowed = allowed || AgentFlagByKey(false, key);
  }
  if (!allowed) {
    reply = "600\noperation is not allowed";
    return;
  }
  reply = ListFolder(params);
}

}  // namespace orvik
