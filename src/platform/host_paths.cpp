#include "platform/host_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/os_files.h"
#include "platform/win32_errors.h"

namespace orvik::platform {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::mutex gSourceLock;
THostPathSource gSource;

thread_local std::vector<std::string> tShareUsers;

// ---- share connections

struct TConnection {
  std::string FRemote;  // lower-case
  std::string FUser;    // lower-case
  std::time_t FLastUse = 0;
};

std::mutex gConnLock;
std::vector<TConnection> gConnections;
std::time_t gIdleLimit = 600;

void DropLapsed(std::time_t now) {
  gConnections.erase(
      std::remove_if(gConnections.begin(), gConnections.end(),
                     [now](const TConnection& c) { return now - c.FLastUse >= gIdleLimit; }),
      gConnections.end());
}

// Splits "\\host\share\rest" into its parts; false when it does not start with two separators
// and a host.
bool SplitUnc(const std::string& path, std::string& host, std::string& share, std::string& rest) {
  if (path.size() < 3 || !IsSep(path[0]) || !IsSep(path[1])) return false;
  size_t hostEnd = path.find_first_of("\\/", 2);
  host = path.substr(2, hostEnd == std::string::npos ? std::string::npos : hostEnd - 2);
  share.clear();
  rest.clear();
  if (host.empty()) return false;
  if (hostEnd == std::string::npos) return true;
  size_t shareEnd = path.find_first_of("\\/", hostEnd + 1);
  share = path.substr(hostEnd + 1,
                      shareEnd == std::string::npos ? std::string::npos : shareEnd - hostEnd - 1);
  if (shareEnd != std::string::npos) rest = path.substr(shareEnd);
  return true;
}

bool HostServed(const THostPathConfig& config, const std::string& host) {
  if (config.FIsLocalName && config.FIsLocalName(host)) return true;
  std::string lower = Lower(host);
  for (const auto& s : config.FShares) {
    if (!s.FHost.empty() && s.FHost == lower) return true;
  }
  return false;
}

const TShareEntry* FindShare(const THostPathConfig& config, const std::string& host,
                             const std::string& share) {
  const std::string h = Lower(host), n = Lower(share);
  const bool local = config.FIsLocalName && config.FIsLocalName(host);
  for (const auto& s : config.FShares) {
    if (s.FName != n) continue;
    if (s.FHost.empty() ? local : s.FHost == h) return &s;
  }
  return nullptr;
}

// Joins the parts of `rest` to `base`, resolving "." and ".." without leaving `base`. False
// when a ".." would climb above it.
bool JoinBelow(const std::string& base, const std::string& rest, std::string& out) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("\\/", pos);
    std::string part = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  out = base;
  if (out.empty() || out.back() != '/') out.push_back('/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  if (!parts.empty() && !rest.empty() && IsSep(rest.back())) out.push_back('/');
  return true;
}

// The presented account that holds a live connection to the share; empty when none does.
std::string ConnectedAccount(const std::string& shareRemote) {
  std::lock_guard<std::mutex> lock(gConnLock);
  std::time_t now = std::time(nullptr);
  DropLapsed(now);
  for (const auto& user : tShareUsers) {
    if (user.empty()) continue;
    const std::string u = Lower(user);
    for (auto& c : gConnections) {
      if (c.FRemote == shareRemote && c.FUser == u) {
        c.FLastUse = now;
        return u;
      }
    }
  }
  return {};
}

// ---- drives

struct TMountInfo {
  std::string FMountPoint;
  std::string FFsType;
  std::string FSource;
  unsigned FMajor = 0, FMinor = 0;
};

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The mount that holds a (resolved) path: the last of the longest matching mount points.
bool MountOf(const std::string& resolved, TMountInfo& info) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  size_t best = 0;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mountPoint;
    fields >> id >> parent >> devno >> root >> mountPoint;
    std::string word;
    while (fields >> word && word != "-") {
    }
    TMountInfo m;
    fields >> m.FFsType >> m.FSource;
    m.FMountPoint = Unescape(mountPoint);
    m.FSource = Unescape(m.FSource);
    sscanf(devno.c_str(), "%u:%u", &m.FMajor, &m.FMinor);
    const std::string& mp = m.FMountPoint;
    bool under = mp == "/" || resolved == mp ||
                 (resolved.size() > mp.size() && resolved.compare(0, mp.size(), mp) == 0 &&
                  resolved[mp.size()] == '/');
    if (!under) continue;
    if (!found || mp.size() >= best) {
      best = mp.size();
      info = m;
      found = true;
    }
  }
  return found;
}

std::string Resolve(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

bool ReadFlagFile(const std::string& path) {
  std::ifstream in(path);
  int value = 0;
  return (in >> value) && value != 0;
}

// "\x20" escapes of udev's link names.
std::string UnescapeHex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string LabelOfDevice(const std::string& source) {
  if (source.rfind("/dev/", 0) != 0) return {};
  const std::string device = Resolve(source);
  if (device.empty()) return {};
  std::string label;
  ListFolderEntries("/dev/disk/by-label/", "", [&](const TDirEntry& e) {
    if (Resolve("/dev/disk/by-label/" + e.FName) == device) {
      try {
        label = UnescapeHex(e.FName);
      } catch (...) {
        label = e.FName;
      }
      return false;
    }
    return true;
  });
  return label;
}

// ---- listings

bool HasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

bool MatchFrom(const std::string& name, size_t n, const std::string& mask, size_t m) {
  while (m < mask.size()) {
    char c = mask[m];
    if (c == '*') {
      while (m < mask.size() && mask[m] == '*') ++m;
      if (m == mask.size()) return true;
      for (size_t k = n; k <= name.size(); ++k) {
        if (MatchFrom(name, k, mask, m)) return true;
      }
      return false;
    }
    if (n >= name.size()) return false;
    if (c != '?' && LowerAscii(c) != LowerAscii(name[n])) return false;
    ++n;
    ++m;
  }
  return n == name.size();
}

bool FactsAt(int dirFd, const std::string& name, TDirEntry& entry) {
  struct statx sx;
  int rc = statx(dirFd, name.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx);
  if (rc != 0) {
    rc = statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
               STATX_BASIC_STATS | STATX_BTIME, &sx);
    if (rc != 0) return false;
  }
  entry.FName = name;
  entry.FIsDir = S_ISDIR(sx.stx_mode);
  entry.FSize = entry.FIsDir ? 0 : static_cast<int64_t>(sx.stx_size);
  entry.FWriteTime = {static_cast<time_t>(sx.stx_mtime.tv_sec),
                      static_cast<long>(sx.stx_mtime.tv_nsec)};
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    entry.FCreateTime = {static_cast<time_t>(sx.stx_btime.tv_sec),
                         static_cast<long>(sx.stx_btime.tv_nsec)};
  } else {
    entry.FCreateTime = entry.FWriteTime;
  }
  struct stat st {};
  st.st_mode = sx.stx_mode;
  entry.FAttributes = AttributesOf(st, name);
  entry.FDev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  entry.FIno = sx.stx_ino;
  return true;
}

}  // namespace

void SetHostPathSource(THostPathSource source) {
  std::lock_guard<std::mutex> lock(gSourceLock);
  gSource = std::move(source);
}

std::shared_ptr<const THostPathConfig> HostPathConfig() {
  THostPathSource source;
  {
    std::lock_guard<std::mutex> lock(gSourceLock);
    source = gSource;
  }
  std::shared_ptr<const THostPathConfig> config = source ? source() : nullptr;
  if (config) return config;
  static const auto builtIn = std::make_shared<const THostPathConfig>();
  return builtIn;
}

TShareAccountScope::TShareAccountScope(const std::string& user)
    : TShareAccountScope(std::vector<std::string>{user}) {}

TShareAccountScope::TShareAccountScope(std::vector<std::string> users) : FSaved(tShareUsers) {
  tShareUsers = std::move(users);
}

TShareAccountScope::~TShareAccountScope() { tShareUsers = FSaved; }

bool MapHostPath(const std::string& path, std::string& local) {
  local.clear();
  if (path.empty()) return false;
  auto config = HostPathConfig();
  if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
    std::string host, share, rest;
    if (!SplitUnc(path, host, share, rest) || share.empty()) return false;
    const TShareEntry* entry = FindShare(*config, host, share);
    if (entry == nullptr) return false;
    if (!entry->FAccounts.empty()) {
      const std::string remote = "\\\\" + Lower(host) + "\\" + entry->FName;
      const std::string account = ConnectedAccount(remote);
      if (account.empty() || entry->FAccounts.count(account) == 0) return false;
    }
    return JoinBelow(entry->FFolder, rest, local);
  }
  if (path[0] == '/') {
    local = path;
    return true;
  }
  if (path.size() >= 2 && path[1] == ':') {
    char letter = path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    auto it = config->FDrives.find(letter);
    if (it == config->FDrives.end()) return false;
    return JoinBelow(it->second, path.substr(2), local);
  }
  return false;
}

uint32_t AddShareConnection(const std::string& remote, const std::string& user,
                            const std::string& password) {
  auto config = HostPathConfig();
  std::string host, share, rest;
  if (!SplitUnc(remote, host, share, rest)) return ERROR_BAD_NETPATH;
  if (!HostServed(*config, host)) return ERROR_BAD_NETPATH;
  std::string key = "\\\\" + Lower(host);
  if (!share.empty()) {
    const TShareEntry* entry = FindShare(*config, host, share);
    if (entry == nullptr) return ERROR_BAD_NET_NAME;
    if (!entry->FAccounts.empty()) {
      auto account = entry->FAccounts.find(Lower(user));
      if (account == entry->FAccounts.end() || !config->FCheckPassword ||
          !config->FCheckPassword(account->second, password)) {
        return ERROR_LOGON_FAILURE;
      }
    }
    std::string local;
    if (!JoinBelow(entry->FFolder, rest, local)) return ERROR_NO_NET_OR_BAD_PATH;
    struct stat st;
    if (stat(local.c_str(), &st) != 0) return ERROR_NO_NET_OR_BAD_PATH;
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    key += "\\" + entry->FName;
  }
  const std::string u = Lower(user);
  std::lock_guard<std::mutex> lock(gConnLock);
  std::time_t now = std::time(nullptr);
  DropLapsed(now);
  for (auto& c : gConnections) {
    if (c.FRemote != key) continue;
    if (c.FUser != u) return ERROR_SESSION_CREDENTIAL_CONFLICT;
    c.FLastUse = now;
    return 0;
  }
  gConnections.push_back({key, u, now});
  return 0;
}

bool CancelShareConnection(const std::string& remote) {
  std::string host, share, rest;
  if (!SplitUnc(remote, host, share, rest)) return false;
  std::string key = "\\\\" + Lower(host);
  if (!share.empty()) key += "\\" + Lower(share);
  std::lock_guard<std::mutex> lock(gConnLock);
  size_t before = gConnections.size();
  gConnections.erase(std::remove_if(gConnections.begin(), gConnections.end(),
                                    [&](const TConnection& c) { return c.FRemote == key; }),
                     gConnections.end());
  return gConnections.size() != before;
}

void ClearShareConnections() {
  std::lock_guard<std::mutex> lock(gConnLock);
  gConnections.clear();
}

void SetShareIdleLimit(std::time_t seconds) {
  std::lock_guard<std::mutex> lock(gConnLock);
  gIdleLimit = seconds;
}

uint32_t LogicalDrives() {
  uint32_t mask = 0;
  for (const auto& [letter, folder] : HostPathConfig()->FDrives) {
    if (letter < 'A' || letter > 'Z') continue;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= 1u << (letter - 'A');
  }
  return mask;
}

uint32_t DriveTypeOf(const std::string& localFolder) {
  const std::string resolved = Resolve(localFolder);
  if (resolved.empty()) return DRIVE_NO_ROOT_DIR;
  TMountInfo mount;
  if (!MountOf(resolved, mount)) return DRIVE_UNKNOWN;
  const std::string& fs = mount.FFsType;
  static const char* const kRemote[] = {"nfs",        "nfs4", "cifs", "smb3", "smbfs",    "sshfs",
                                        "fuse.sshfs", "9p",   "afs",  "ceph", "glusterfs"};
  for (const char* r : kRemote) {
    if (fs == r) return DRIVE_REMOTE;
  }
  if (fs == "tmpfs" || fs == "ramfs") return DRIVE_RAMDISK;
  if (fs == "iso9660" || fs == "udf") return DRIVE_CDROM;
  const std::string dev =
      "/sys/dev/block/" + std::to_string(mount.FMajor) + ":" + std::to_string(mount.FMinor);
  if (ReadFlagFile(dev + "/removable") || ReadFlagFile(dev + "/../removable")) {
    return DRIVE_REMOVABLE;
  }
  return DRIVE_FIXED;
}

bool VolumeInformation(const std::string& localFolder, std::string& label, std::string& fsName) {
  label.clear();
  fsName.clear();
  const std::string resolved = Resolve(localFolder);
  if (resolved.empty()) return false;
  TMountInfo mount;
  if (!MountOf(resolved, mount)) return false;
  for (char c : mount.FFsType) {
    fsName.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  label = LabelOfDevice(mount.FSource);
  return true;
}

bool DiskFreeSpace(const std::string& localPath, uint64_t& available, uint64_t& total,
                   uint64_t& free) {
  available = total = free = 0;
  struct statvfs vfs;
  if (statvfs(localPath.c_str(), &vfs) != 0) return false;
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  available = static_cast<uint64_t>(vfs.f_bavail) * unit;
  total = static_cast<uint64_t>(vfs.f_blocks) * unit;
  free = static_cast<uint64_t>(vfs.f_bfree) * unit;
  return true;
}

bool MatchesFileMask(const std::string& name, const std::string& mask) {
  if (MatchFrom(name, 0, mask, 0)) return true;
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0) {
    return MatchFrom(name, 0, mask.substr(0, mask.size() - 2), 0);
  }
  return false;
}

bool ListFolderEntries(const std::string& localFolder, const std::string& mask,
                       const std::function<bool(const TDirEntry&)>& visit) {
  const std::string folder = localFolder.empty() ? "./" : localFolder;
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  TDirEntry entry;
  if (!mask.empty() && !HasWildcards(mask)) {
    // The exact name first; a case-blind scan only when it does not exist.
    if (mask != "." && mask != ".." && mask.find('/') == std::string::npos &&
        FactsAt(dirFd, mask, entry)) {
      close(dirFd);
      visit(entry);
      return true;
    }
  }
  DIR* dir = fdopendir(dup(dirFd));
  if (dir == nullptr) {
    close(dirFd);
    return false;
  }
  // (lower-case name, name): sorted once without regard to case, then by bytes.
  std::vector<std::pair<std::string, std::string>> names;
  const bool all = mask.empty() || mask == "*" || mask == "*.*";
  while (dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    if (!all && !MatchesFileMask(name, mask)) continue;
    names.emplace_back(Lower(name), std::move(name));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& [lower, name] : names) {
    if (!FactsAt(dirFd, name, entry)) continue;
    if (!visit(entry)) break;
  }
  close(dirFd);
  return true;
}

int OpenRegularFile(const std::string& localPath, int& error) {
  error = 0;
  int fd = open(localPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool EntryFacts(const std::string& localPath, TDirEntry& entry) {
  std::string path = localPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!FactsAt(AT_FDCWD, path, entry)) return false;
  entry.FName = name;
  entry.FAttributes &= ~FILE_ATTRIBUTE_HIDDEN;
  if (!name.empty() && name[0] == '.') entry.FAttributes |= FILE_ATTRIBUTE_HIDDEN;
  return true;
}

}  // namespace orvik::platform
