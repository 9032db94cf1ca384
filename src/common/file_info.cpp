#include "common/file_info.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "platform/codepage.h"
#include "platform/os_files.h"

namespace orvik {

namespace {

std::mutex gCounterLock;
int32_t gTempCounter = 0;

std::string Utf8(const std::u16string& text) { return platform::Utf8Encode(text); }
std::u16string Wide(const std::string& text) { return platform::Utf8Decode(text); }

constexpr double kUnixEpochDays = 25569.0;              // 1970-01-01 as a TDateTime
constexpr int64_t kFileTimeEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01

}  // namespace

int32_t NextTempCounter() {
  std::lock_guard<std::mutex> lock(gCounterLock);
  ++gTempCounter;
  if (gTempCounter > 9999) gTempCounter = 0;
  return gTempCounter;
}

std::string MakeTempFileName(const std::string& name) {
  const std::string folder = platform::PrivateTempFolder();
  if (folder.empty()) return {};
  if (!name.empty()) {
    if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
    return folder + name;
  }
  const std::string base = folder + "tmp-" + std::to_string(static_cast<long>(gettid())) + "-" +
                           std::to_string(NextTempCounter());
  if (!platform::EntryExists(base)) return base;
  for (int i = 1; i <= 32; ++i) {
    std::string candidate = base + "-" + std::to_string(i);
    if (!platform::EntryExists(candidate)) return candidate;
  }
  return {};
}

std::u16string MakeTempFileName(const std::u16string& name) {
  return Wide(MakeTempFileName(Utf8(name)));
}

std::string GetDiskFileName(const std::string& path) {
  auto facts = platform::FindFirstMatch(path, /*ignoreCase=*/true);
  if (!facts || facts->FIsDir) return {};
  return platform::FolderPart(path) + facts->FName;
}

std::u16string GetDiskFileName(const std::u16string& path) {
  return Wide(GetDiskFileName(Utf8(path)));
}

TDateTime GetFileDateTime(const std::string& path) {
  auto facts = platform::FindFirstMatch(path);
  if (!facts) return 0;
  time_t seconds = static_cast<time_t>(facts->FMTimeSec);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  double localSeconds = static_cast<double>(facts->FMTimeSec + local.tm_gmtoff) +
                        static_cast<double>(facts->FMTimeNsec) / 1e9;
  return kUnixEpochDays + localSeconds / 86400.0;
}

TDateTime GetFileDateTime(const std::u16string& path) { return GetFileDateTime(Utf8(path)); }

int64_t GetFileTimeStamp(const std::string& path) {
  auto facts = platform::FindFirstMatch(path);
  if (!facts) return 0;
  uint64_t fileTime = static_cast<uint64_t>(facts->FMTimeSec + kFileTimeEpochSeconds) * 10000000u +
                      static_cast<uint64_t>(facts->FMTimeNsec / 100);
  return static_cast<int64_t>(static_cast<uint32_t>(fileTime >> 32) |
                              static_cast<uint32_t>(fileTime));
}

int64_t GetFileTimeStamp(const std::u16string& path) { return GetFileTimeStamp(Utf8(path)); }

int64_t GetFileSize64(const std::string& path) {
  auto facts = platform::FindFirstMatch(path);
  return facts ? facts->FSize : 0;
}

int64_t GetFileSize64(const std::u16string& path) { return GetFileSize64(Utf8(path)); }

int32_t GetFileSize32(const std::string& path) {
  auto facts = platform::FindFirstMatch(path);
  if (!facts) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(facts->FSize & 0xFFFFFFFF));
}

int32_t GetFileSize32(const std::u16string& path) { return GetFileSize32(Utf8(path)); }

int32_t GetFileAttr(const std::string& path) {
  auto facts = platform::FindFirstMatch(path);
  return facts ? static_cast<int32_t>(facts->FAttributes) : -1;
}

int32_t GetFileAttr(const std::u16string& path) { return GetFileAttr(Utf8(path)); }

bool DirExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirExists(const std::u16string& path) { return DirExists(Utf8(path)); }

}  // namespace orvik
