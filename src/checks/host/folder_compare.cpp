#include "checks/host/folder_compare.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "checks/host/host_config.h"
#include "checks/host/host_files.h"
#include "checks/host/file_count.h"
#include "checks/host/file_checks.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/host_paths.h"

namespace orvik {

namespace {

constexpr int kMaxDepth = 100;
constexpr size_t kContentsBlock = 128 << 10;

struct TCompareRun {
  std::string Mask;  // UTF-8
  bool Recurse = false, MissingIsFine = false, Contents = false, Times = false;
  int64_t MaxDiffs = 0;
  std::string Diffs;  // ANSI
  int64_t Count = 0;
  std::string Error;
  int Depth = 0;
  std::vector<std::pair<dev_t, ino_t>> Path;
  // The contents check only asks whether two files are equal: their bytes are compared, block by
  // block with blocks made once for the whole run, up to the first difference.
  std::unique_ptr<TCompareBlocks> Blocks;
};

std::string WithSeparator(std::string path) {
  if (!path.empty() && path.back() != '\\' && path.back() != '/') {
    path += path[0] == '/' ? '/' : '\\';
  }
  return path;
}

// One level: request paths for hashing and the local folders for listing.
void CompareFolderTrees(TCompareRun& run, const std::string& path1, const std::string& local1,
                        const std::string& path2, const std::string& local2,
                        const std::string& prefix) {
  ++run.Depth;
  platform::ListFolderEntries(local1, run.Mask, [&](const platform::TDirEntry& e) {
    if (e.FIsDir) return true;
    bool differs = false, readError = false;
    std::optional<platform::TDirEntry> other;
    platform::ListFolderEntries(local2, e.FName, [&](const platform::TDirEntry& o) {
      other = o;
      return false;
    });
    if (other) {
      if (!SameTextAscii(other->FName, e.FName)) {
        run.Error = "WinAPI cFileName mismatch";
        return false;
      }
      differs = other->FIsDir || other->FSize != e.FSize;
      if (!differs && run.Times) differs = FileTicks(other->FWriteTime) != FileTicks(e.FWriteTime);
      if (!differs && run.Contents) {
        const std::string name = Utf8ToAnsi(e.FName);
        if (!run.Blocks) run.Blocks = std::make_unique<TCompareBlocks>(kContentsBlock);
        try {
          differs = !FilesIdentical(path1 + name, path2 + name, *run.Blocks);
        } catch (const std::exception&) {
          differs = readError = true;
        }
      }
    } else {
      differs = !run.MissingIsFine;
    }
    if (differs) {
      ++run.Count;
      if (readError) run.Diffs += "Read error:";
      run.Diffs += prefix + Utf8ToAnsi(e.FName) + "\r\n";
    }
    // Checked after every file, so a greatest number of 0 or less ends the walk after the first.
    return run.Count < run.MaxDiffs;
  });
  if (run.Recurse && run.Depth < kMaxDepth && run.Count < run.MaxDiffs && run.Error.empty()) {
    platform::ListFolderEntries(local1, "", [&](const platform::TDirEntry& e) {
      if (run.Count >= run.MaxDiffs) return false;
      if (!e.FIsDir) return true;
      const auto id = std::make_pair(e.FDev, e.FIno);
      for (const auto& on : run.Path) {
        if (on == id) return true;  // a link back up the tree
      }
      const std::string name = Utf8ToAnsi(e.FName);
      run.Path.push_back(id);
      CompareFolderTrees(run, WithSeparator(path1 + name), local1 + e.FName + "/",
                         WithSeparator(path2 + name), local2 + e.FName + "/", name + "\\");
      run.Path.pop_back();
      return true;
    });
  }
  --run.Depth;
}

// The local folder of a request folder, when it can be listed.
bool OpenableFolder(const std::string& folder, std::string& local, struct stat& st) {
  if (!MapRequestPath(folder, local) || stat(local.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      access(local.c_str(), R_OK | X_OK) != 0) {
    return false;
  }
  if (local.back() != '/') local.push_back('/');
  return true;
}

}  // namespace

void CompareFolders(const std::string& folder1, const std::string& folder2, const std::string& mask,
                    bool recurse, bool missingIsFine, bool contents, bool times, int64_t maxDiffs,
                    std::string& diffs, std::string& error) {
  diffs.clear();
  error.clear();
  if (folder1.empty() || folder2.empty()) {
    error = "Path not specified";
    return;
  }
  const std::string f1 = WithSeparator(folder1), f2 = WithSeparator(folder2);
  std::string local1, local2;
  struct stat st1, st2;
  if (!OpenableFolder(f1, local1, st1)) {
    error = "Access denied or folder does not exist (" + f1 + ")";
    return;
  }
  if (!OpenableFolder(f2, local2, st2)) {
    error = "Access denied or folder does not exist (" + f2 + ")";
    return;
  }
  TCompareRun run;
  run.Mask = AnsiToUtf8(mask.empty() ? std::string("*.*") : mask);
  run.Recurse = recurse;
  run.MissingIsFine = missingIsFine;
  run.Contents = contents;
  run.Times = times;
  run.MaxDiffs = maxDiffs;
  run.Path.emplace_back(st1.st_dev, st1.st_ino);
  CompareFolderTrees(run, f1, local1, f2, local2, "");
  error = run.Error;
  diffs = TrimText(run.Diffs);
}

void HandleCompFolders(std::string& reply, const std::string& params, TTestHostRec& host) {
  std::string folder1 = GetLineN(params, 1, true), folder2 = GetLineN(params, 2, true);
  std::string mask = GetLineN(params, 3, true);
  const bool macros = FlagToBool(GetLineN(params, 4, true));
  int32_t mode = 0;
  int64_t maxDiffs = 0;
  if (!StrToIntStrict(GetLineN(params, 5, true), mode) ||
      !StrToIntStrict(GetLineN(params, 6, true), maxDiffs)) {
    reply = "501\nWrong parameter";
    return;
  }
  const bool recurse = FlagToBool(GetLineN(params, 7, true));
  const bool missingIsFine = FlagToBool(GetLineN(params, 8, true));
  if (!AgentFlagByKey(false, "CompFolders")) {
    reply = "600\ntest is not allowed";
    return;
  }
  try {
    host.FUser.clear();
    host.FPswd.clear();
    ParseConnectAs(params, 9, host.FUser, host.FPswd, AnsiToWide(folder1));
    const std::string user1 = host.FUser;
    host.FUser.clear();
    host.FPswd.clear();
    ParseConnectAs(params, 14, host.FUser, host.FPswd, AnsiToWide(folder2));
    if (macros) {
      folder1 = ExpandFileMacros(folder1);
      folder2 = ExpandFileMacros(folder2);
      if (mask.find('%') != std::string::npos) {
        const std::string expanded = ExpandFileMacros(WithSeparator(folder1) + mask);
        const size_t sep = LastSeparator(expanded);
        mask = sep == std::string::npos ? expanded : expanded.substr(sep + 1);
      }
    }
    // Each folder may lie on a share open only to the account of its own block.
    platform::TShareAccountScope account(std::vector<std::string>{user1, host.FUser});
    const auto started = std::chrono::steady_clock::now();
    std::string diffs, error;
    CompareFolders(folder1, folder2, mask, recurse, missingIsFine, mode == 2, mode == 1, maxDiffs,
                   diffs, error);
    if (!error.empty()) {
      reply = "301\n" + error;
      return;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    reply = "200\n" + std::to_string(static_cast<int64_t>(std::nearbyint(ms))) + "\n" +
            EscapeCRLF(diffs);
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

}  // namespace orvik
