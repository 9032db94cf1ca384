#include "checks/host/list_folder.h"

#include <sys/stat.h>

#include <exception>
#include <vector>

#include "checks/host/host_config.h"
#include "checks/host/host_files.h"
#include "core/request_text.h"
#include "platform/host_paths.h"
#include "platform/os_files.h"

namespace orvik {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Resolves "." and ".." of a request folder without leaving its root (drive, share or "/");
// the result ends with a separator. `nested` tells whether it lies below its root.
std::string NormaliseFolder(const std::string& folder, bool& nested) {
  const char sep = !folder.empty() && folder[0] == '/' ? '/' : '\\';
  std::string root;
  size_t start = 0;
  if (folder.size() >= 2 && folder[1] == ':') {
    root = folder.substr(0, 2) + "\\";
    start = 2;
  } else if (folder.size() >= 2 && IsSep(folder[0]) && IsSep(folder[1])) {
    size_t host = folder.find_first_of("\\/", 2);
    size_t share =
        host == std::string::npos ? std::string::npos : folder.find_first_of("\\/", host + 1);
    root = folder.substr(0, share == std::string::npos ? folder.size() : share) + "\\";
    start = share == std::string::npos ? folder.size() : share;
  } else if (!folder.empty() && folder[0] == '/') {
    root = "/";
    start = 1;
  }
  std::vector<std::string> parts;
  size_t pos = start;
  while (pos < folder.size()) {
    size_t end = folder.find_first_of("\\/", pos);
    std::string part = folder.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  std::string out = root;
  for (const auto& p : parts) out += p + sep;
  nested = !parts.empty();
  return out;
}

std::string Stamp(const timespec& t) { return DateTimeToStamp(LocalDateTimeOf(t)); }

}  // namespace

std::string ListFolder(const std::string& params) {
  try {
    std::string folder = GetLineN(params, 1, true);
    std::string mask = GetLineN(params, 2, true);
    const bool listDirs = FlagToBool(GetLineN(params, 3, true));
    const bool listFiles = FlagToBool(GetLineN(params, 4, true));
    const bool hidden = FlagToBool(GetLineN(params, 5, true));
    const bool system = FlagToBool(GetLineN(params, 6, true));
    const bool sizeColumn = FlagToBool(GetLineN(params, 7, true));
    const bool createdColumn = FlagToBool(GetLineN(params, 8, true));
    const bool modifiedColumn = FlagToBool(GetLineN(params, 9, true));

    if (folder.empty()) {
      const uint32_t drives = platform::LogicalDrives();
      if (drives != 0) {
        std::string entries;
        int count = 0;
        for (int bit = 0; bit < 26; ++bit) {
          if ((drives & (1u << bit)) == 0) continue;
          entries += std::string(1, static_cast<char>('A' + bit)) + ":\\\n24\n";
          ++count;
        }
        return "200\n\n" + std::to_string(count) + "\n2\n" + entries;
      }
      folder = "/";
    }
    std::string local;
    if (!IsSep(folder.back())) {
      struct stat st;
      if (MapRequestPath(folder, local) && stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        folder += folder[0] == '/' ? '/' : '\\';
      } else {
        const size_t sep = LastSeparator(folder);
        folder = sep == std::string::npos ? std::string() : folder.substr(0, sep + 1);
      }
    }
    bool nested = false;
    folder = NormaliseFolder(folder, nested);
    if (mask.empty()) mask = "*.*";

    uint32_t skip = 0;
    if (!hidden) skip |= platform::FILE_ATTRIBUTE_HIDDEN;
    if (!system) skip |= platform::FILE_ATTRIBUTE_SYSTEM;
    const int columns =
        2 + (sizeColumn ? 1 : 0) + (createdColumn ? 1 : 0) + (modifiedColumn ? 1 : 0);
    std::string entries;
    int count = 0;
    auto add = [&](const platform::TDirEntry& e) {
      entries += Utf8ToAnsi(e.FName) + "\n" + std::to_string(e.FAttributes) + "\n";
      if (sizeColumn) entries += std::to_string(e.FIsDir ? 0 : e.FSize) + "\n";
      if (createdColumn) entries += Stamp(e.FCreateTime) + "\n";
      if (modifiedColumn) entries += Stamp(e.FWriteTime) + "\n";
      ++count;
    };
    if (MapRequestPath(folder, local)) {
      if (local.back() != '/') local.push_back('/');
      if (listDirs) {
        platform::TDirEntry parent;
        if (nested && platform::EntryFacts(local + "..", parent)) {
          parent.FName = "..";
          parent.FAttributes &= ~platform::FILE_ATTRIBUTE_HIDDEN;
          add(parent);
        }
        platform::ListFolderEntries(local, "*.*", [&](const platform::TDirEntry& e) {
          if (e.FIsDir && (e.FAttributes & skip) == 0) add(e);
          return true;
        });
      }
      if (listFiles) {
        platform::ListFolderEntries(local, AnsiToUtf8(mask), [&](const platform::TDirEntry& e) {
          if (!e.FIsDir && (e.FAttributes & skip) == 0) add(e);
          return true;
        });
      }
    }
    return "200\n" + folder + "\n" + std::to_string(count) + "\n" + std::to_string(columns) + "\n" +
           entries;
  } catch (const std::exception& e) {
    return "301\n" + std::string(e.what());
  }
}

}  // namespace orvik
