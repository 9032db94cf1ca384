#include "checks/host/file_count.h"

#include <sys/stat.h>

#include <array>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "checks/host/host_config.h"
#include "checks/host/host_files.h"
#include "checks/net/target_host.h"
#include "common/url_text.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/host_paths.h"

namespace orvik {

namespace {

constexpr int kThresholdEvery = 2000;

const std::array<const char*, 6> kMacros = {"%newestfile%",   "%oldestfile%",   "%newestfolder%",
                                            "%oldestfolder%", "%smallestfile%", "%largestfile%"};

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct TCountRun {
  std::string Mask;      // UTF-8
  std::string NamePart;  // lower-case, empty: not checked
  std::string ExtPart;
  bool Recurse = false;
  int Mode = AllFiles;
  int64_t Value = 0;
  std::vector<std::pair<dev_t, ino_t>> Path;  // folders being counted, outermost first
};

// The mask part that is checked: without wildcards, lower-cased; empty otherwise.
std::string LiteralPart(const std::string& part) {
  return part.find_first_of("*?") == std::string::npos ? LowerAscii(part) : std::string();
}

bool MaskPartsMatch(const TCountRun& run, const std::string& name) {
  if (!run.NamePart.empty() && LowerAscii(name.substr(0, name.find('.'))) != run.NamePart) {
    return false;
  }
  if (!run.ExtPart.empty()) {
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (LowerAscii(ext) != run.ExtPart) return false;
  }
  return true;
}

// The DOS date-time of now less `minutes`; nothing when it lies outside the DOS range.
std::optional<uint32_t> Threshold(int64_t minutes) {
  const std::time_t now = std::time(nullptr);
  constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 120;
  if (minutes > kMaxMinutes) minutes = kMaxMinutes;
  if (minutes < -kMaxMinutes) minutes = -kMaxMinutes;
  return DosDateTimeOf(static_cast<std::time_t>(now - minutes * 60));
}

int64_t CountFilesInFolder(TCountRun& run, const std::string& folder) {
  int64_t count = 0;
  int64_t fileCounter = 0;
  std::optional<uint32_t> threshold;
  platform::ListFolderEntries(folder, run.Mask, [&](const platform::TDirEntry& e) {
    if (!MaskPartsMatch(run, e.FName)) return true;
    if (e.FIsDir) {
      if (run.Mode == SubFolders) ++count;
      return true;
    }
    std::optional<uint32_t> stamp;
    if (run.Mode == OlderThan || run.Mode == NewerThan) {
      stamp = DosDateTimeOf(e.FWriteTime.tv_sec);
      if (fileCounter % kThresholdEvery == 0) threshold = Threshold(run.Value);
      ++fileCounter;
    }
    switch (run.Mode) {
      case AllFiles:
        ++count;
        break;
      case OlderThan:
        if (stamp && threshold && *stamp < *threshold) ++count;
        break;
      case NewerThan:
        if (stamp && threshold && *stamp > *threshold) ++count;
        break;
      case BiggerThan:
        if (e.FSize > run.Value) ++count;
        break;
      case SmallerThan:
        if (e.FSize < run.Value) ++count;
        break;
      default:
        break;
    }
    return true;
  });
  if (run.Recurse) {
    platform::ListFolderEntries(folder, "", [&](const platform::TDirEntry& e) {
      if (!e.FIsDir) return true;
      const auto id = std::make_pair(e.FDev, e.FIno);
      for (const auto& on : run.Path) {
        if (on == id) return true;  // a link back up the tree
      }
      run.Path.push_back(id);
      count += CountFilesInFolder(run, folder + e.FName + "/");
      run.Path.pop_back();
      return true;
    });
  }
  return count;
}

bool IsLocalDir(const std::string& local, struct stat& st) {
  return stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int64_t CountFiles(const std::string& folder, const std::string& mask, bool recurse, int mode,
                   int64_t value) {
  std::string path = folder;
  if (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  std::string local;
  struct stat st;
  if (!MapRequestPath(path, local) || !IsLocalDir(local, st)) return -1;
  if (local.back() != '/') local.push_back('/');
  TCountRun run;
  run.Mask = AnsiToUtf8(mask);
  const size_t firstDot = run.Mask.find('.');
  const size_t lastDot = run.Mask.rfind('.');
  run.NamePart = LiteralPart(run.Mask.substr(0, firstDot));
  run.ExtPart =
      lastDot == std::string::npos ? std::string() : LiteralPart(run.Mask.substr(lastDot + 1));
  run.Recurse = recurse;
  run.Mode = mode;
  run.Value = value;
  run.Path.emplace_back(st.st_dev, st.st_ino);
  return CountFilesInFolder(run, local);
}

int FileMacroKind(const std::string& lowerPath) {
  size_t best = std::string::npos;
  for (const char* macro : kMacros) {
    size_t at = lowerPath.find(macro);
    if (at < best) best = at;
  }
  return best == std::string::npos ? 0 : static_cast<int>(best) + 1;
}

std::string ExpandFileMacros(const std::string& path) {
  std::string result;
  std::string lower = LowerAscii(path);
  std::string rest = path;
  while (int pos = FileMacroKind(lower)) {
    const size_t at = static_cast<size_t>(pos - 1);
    size_t kind = 0;
    while (lower.compare(at, std::string(kMacros[kind]).size(), kMacros[kind]) != 0) ++kind;
    const size_t end = at + std::string(kMacros[kind]).size();
    result += rest.substr(0, at);
    rest.erase(0, end);
    lower.erase(0, end);

    // The folder is the text before the macro; what follows its last separator starts the mask.
    const size_t sep = LastSeparator(result);
    const std::string folder = sep == std::string::npos ? std::string() : result.substr(0, sep + 1);
    const std::string prefix = result.substr(folder.size());
    std::string local;
    if (folder.empty() || !MapRequestPath(folder, local)) return path;
    if (local.back() != '/') local.push_back('/');
    const bool wantDir = kind == 2 || kind == 3;
    std::optional<platform::TDirEntry> chosen;
    platform::ListFolderEntries(
        local, AnsiToUtf8(prefix) + "*.*", [&](const platform::TDirEntry& e) {
          if (e.FIsDir != wantDir) return true;
          if (!chosen) {
            chosen = e;
            return true;
          }
          const int64_t w = FileTicks(e.FWriteTime), best = FileTicks(chosen->FWriteTime);
          bool take = false;
          switch (kind) {
            case 0:  // newest file: later creation breaks a tie
              take = w > best ||
                     (w == best && FileTicks(e.FCreateTime) > FileTicks(chosen->FCreateTime));
              break;
            case 1:
            case 3:
              take = w < best;
              break;
            case 2:  // newest folder: a tie goes to the one listed later
              take = w >= best;
              break;
            case 4:
              take = e.FSize < chosen->FSize;
              break;
            case 5:
              take = e.FSize > chosen->FSize;
              break;
          }
          if (take) chosen = e;
          return true;
        });
    if (!chosen) return path;
    result += Utf8ToAnsi(chosen->FName);
  }
  return result + rest;
}

void HandleCountFiles(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "CountFiles")) {
    reply = "600\ntest is not allowed";
    return;
  }
  std::string folder = GetLineN(params, 1, true);
  const std::string mask = GetLineN(params, 2, true);
  const bool recurse = FlagToBool(GetLineN(params, 3, true));
  int32_t mode = 0;
  int64_t value = 0;
  if (!StrToIntStrict(GetLineN(params, 4, true), mode) || mode < 0 || mode > 5 ||
      !StrToIntStrict(GetLineN(params, 5, true), value)) {
    reply = "501\nWrong parameter";
    return;
  }
  if (FlagToBool(GetLineN(params, 11, true))) folder = ExpandFileMacros(folder);
  host.FUser.clear();
  host.FPswd.clear();
  ParseConnectAs(params, 6, host.FUser, host.FPswd, AnsiToWide(folder));
  platform::TShareAccountScope account(host.FUser);
  const int64_t count = CountFiles(folder, mask, recurse, mode, value);
  reply = count < 0 ? "301\nFolder doesn`t exist" : "200\n" + std::to_string(count);
  host.Fhost = HostFromPath(folder);
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = count >= 0;
}

}  // namespace orvik
