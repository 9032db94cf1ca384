#include "common/system_helpers.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/text.h"
#include "platform/codepage.h"
#include "platform/os_errors.h"
#include "platform/win32_errors.h"
#include "platform/winsock_errors.h"

namespace orvik {

namespace {

constexpr size_t kMessageBuffer = 512;

bool IsSocketCode(uint32_t code) {
  return (code >= 10000 && code < 12000) ||
         (code >= static_cast<uint32_t>(platform::kUnmappedErrnoBase) &&
          code < static_cast<uint32_t>(platform::kUnmappedErrnoBase) + 4096);
}

std::string Fallback(uint32_t code) {
  return "Cannot retrieve error description (error #" + std::to_string(static_cast<int32_t>(code)) +
         ")";
}

// The system's text (UTF-8), or nothing.
std::optional<std::string> SystemText(uint32_t code) {
  std::optional<std::string> text;
  if (auto win32 = platform::Win32ErrorText(code)) {
    text = win32;
  } else if (IsSocketCode(code)) {
    std::string socketText = platform::WinsockErrorText(static_cast<int>(code));
    if (socketText != Fallback(code)) text = socketText;
  } else {
    text = platform::SystemErrorText(static_cast<int>(code));
  }
  if (!text) return std::nullopt;
  std::string trimmed = TrimText(*text);
  if (platform::Utf8Decode(trimmed).size() >= kMessageBuffer) return std::nullopt;
  return trimmed;
}

// PRETTY_NAME of os-release, unquoted.
std::string DistributionName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string value = TrimText(line.substr(12));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

// Leading decimal number of `text` from `pos`, moving `pos` past it and one separator.
uint32_t NextNumber(const std::string& text, size_t& pos) {
  uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    ++pos;
  }
  if (pos < text.size() && text[pos] == '.') ++pos;
  return static_cast<uint32_t>(value);
}

std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string VersionText(const TOSVersionInfoEx& info) {
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion);
}

std::string NtName(const TOSVersionInfoEx& info, int serverR2) {
  const uint32_t major = info.dwMajorVersion, minor = info.dwMinorVersion;
  const uint32_t build = info.dwBuildNumber;
  const bool workstation = info.wProductType == VER_NT_WORKSTATION;
  if (major == 3 || major == 4) return "Windows NT " + VersionText(info);
  if (major == 5 && minor == 0) return "Windows 2000";
  if (major == 5 && minor == 1) return "Windows XP";
  if (major == 5 && minor == 2) {
    if (workstation) return "Windows XP x64";
    if ((info.wSuiteMask & VER_SUITE_WH_SERVER) != 0) return "Windows Home Server";
    return serverR2 == 0 ? "Windows Server 2003" : "Windows Server 2003 R2";
  }
  if (major == 6 && minor == 0) return workstation ? "Windows Vista" : "Windows Server 2008";
  if (major == 6 && minor == 1) return workstation ? "Windows 7" : "Windows Server 2008 R2";
  if (major == 6 && minor == 2) return workstation ? "Windows 8" : "Windows Server 2012";
  if (major == 6 && minor == 3) return workstation ? "Windows 8.1" : "Windows Server 2012 R2";
  if (major == 10) {
    if (workstation) return build > 21999 ? "Windows 11" : "Windows 10";
    if (build >= 20348) return "Windows Server 2022";
    if (build < 17633) return "Windows Server 2016";
    return "Windows Server 2019";
  }
  return "Windows " + VersionText(info);
}

}  // namespace

std::u16string GetSysErrorText(uint32_t code) {
  auto text = SystemText(code);
  return platform::Utf8Decode(text ? *text : Fallback(code));
}

std::string GetSysErrorTextA(uint32_t code) {
  std::string out;
  platform::WideToCodePage(GetSysErrorText(code), platform::kCodePageAnsi, out);
  return out;
}

std::u16string GetModuleErrorText(uint32_t code, const void* module) {
  if (module != nullptr) {
    if (auto text = platform::ModuleMessageText(module, code)) {
      std::string trimmed = TrimText(*text);
      std::u16string wide = platform::Utf8Decode(trimmed);
      if (wide.size() < kMessageBuffer) return wide;
      return {};
    }
  }
  auto text = SystemText(code);
  return text ? platform::Utf8Decode(*text) : std::u16string();
}

bool GetOSVersionInfo(TOSVersionInfoEx& info) {
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  utsname names;
  if (uname(&names) != 0) return false;
  std::string release = names.release;
  size_t pos = 0;
  info.dwMajorVersion = NextNumber(release, pos);
  info.dwMinorVersion = NextNumber(release, pos);
  info.dwBuildNumber = NextNumber(release, pos);
  info.dwPlatformId = VER_PLATFORM_LINUX;
  info.wProductType = VER_NT_WORKSTATION;
  std::u16string name = platform::Utf8Decode(DistributionName());
  if (name.empty()) name = Ascii(names.sysname);
  size_t count = std::min<size_t>(name.size(), 127);
  std::memcpy(info.szCSDVersion, name.data(), count * sizeof(char16_t));
  return true;
}

std::u16string OSNameFromVersion(const TOSVersionInfoEx& info, int serverR2) {
  switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
      return u"Windows 3.1";
    case VER_PLATFORM_WIN32_WINDOWS: {
      std::string name = "Windows " + VersionText(info);
      const char16_t mark = info.szCSDVersion[0] != 0 ? info.szCSDVersion[1] : 0;
      if (info.dwMinorVersion == 0) name = mark == u'B' ? "Windows 95 OSR2" : "Windows 95";
      if (info.dwMinorVersion == 10) name = mark == u'A' ? "Windows 98 SE" : "Windows 98";
      if (info.dwMinorVersion == 90 && info.dwBuildNumber == 73010104u) name = "Windows Me";
      return Ascii(name + "  Build " + std::to_string(info.dwBuildNumber & 0xFFFF));
    }
    case VER_PLATFORM_WIN32_NT:
      return Ascii(NtName(info, serverR2) + "  Build " + std::to_string(info.dwBuildNumber));
    case VER_PLATFORM_LINUX: {
      std::u16string name(info.szCSDVersion,
                          std::char_traits<char16_t>::length(info.szCSDVersion) > 127
                              ? 127
                              : std::char_traits<char16_t>::length(info.szCSDVersion));
      if (name.empty()) name = u"Linux";
      return name +
             Ascii("  Build " + VersionText(info) + "." + std::to_string(info.dwBuildNumber));
    }
    default:
      return Ascii("Windows " + VersionText(info));
  }
}

std::u16string GetOSName() {
  TOSVersionInfoEx info;
  if (!GetOSVersionInfo(info)) return {};
  return OSNameFromVersion(info, 0);
}

bool StartProcess(const std::u16string& commandLine, const std::u16string& folder, bool wait,
                  uint16_t /*showState*/, const platform::TUserToken* token) {
  std::vector<std::string> argv = platform::SplitCommandLine(platform::Utf8Encode(commandLine));
  if (argv.empty()) {
    errno = ENOENT;
    return false;
  }
  platform::TSpawnOptions options;
  options.FFolder = platform::Utf8Encode(folder);
  options.FToken = token;
  pid_t pid = 0;
  int rc = platform::SpawnProcess(argv, options, pid);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  if (wait) {
    int exitCode = 0;
    int saved = errno;
    platform::WaitProcess(pid, -1, exitCode);
    errno = saved;
  } else {
    platform::ReapInBackground(pid);
  }
  return true;
}

}  // namespace orvik
