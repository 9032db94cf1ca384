// Operating-system helpers: error texts, the system's version record and readable name,
// starting programs, and a byte swap.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os_process.h"

namespace orvik {

// The system's text for an error code, trimmed of blanks and control characters. Codes of the
// socket library's range (10000-11999, and its numbers for unmapped errno values) take the
// socket library's texts; the system's network, registry and service numbers of
// platform/win32_errors.h take their own texts; other codes are errno values. A code without
// a text gives "Cannot retrieve error description (error #" + the code as a signed number + ")".
std::u16string GetSysErrorText(uint32_t code);
// The same text in the ANSI code page.
std::string GetSysErrorTextA(uint32_t code);

// With a module: the text from that module's message table (see platform/os_errors.h), else
// the system's; without one the system's. Empty when there is none.
std::u16string GetModuleErrorText(uint32_t code, const void* module = nullptr);

// The system's extended version record (284 bytes).
struct TOSVersionInfoEx {
  uint32_t dwOSVersionInfoSize;
  uint32_t dwMajorVersion;
  uint32_t dwMinorVersion;
  uint32_t dwBuildNumber;
  uint32_t dwPlatformId;
  char16_t szCSDVersion[128];
  uint16_t wServicePackMajor;
  uint16_t wServicePackMinor;
  uint16_t wSuiteMask;
  uint8_t wProductType;
  uint8_t wReserved;
};
static_assert(sizeof(TOSVersionInfoEx) == 284);

inline constexpr uint32_t VER_PLATFORM_WIN32s = 0;
inline constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;
// This system: the kernel's version in major, minor and build (its third number), the
// distribution's name (os-release PRETTY_NAME) in the service text.
inline constexpr uint32_t VER_PLATFORM_LINUX = 0x100;
inline constexpr uint8_t VER_NT_WORKSTATION = 1;
inline constexpr uint16_t VER_SUITE_WH_SERVER = 0x8000;

// Clears the record, sets its size to 284 and fills it; false when the system gives nothing.
bool GetOSVersionInfo(TOSVersionInfoEx& info);
// The readable name of the system, empty when GetOSVersionInfo fails. Here:
// the distribution's name, "  Build " and the kernel's major.minor.build.
std::u16string GetOSName();
// The readable name for a version record; `serverR2` is the system metric that tells
// Windows Server 2003 R2 from Windows Server 2003.
std::u16string OSNameFromVersion(const TOSVersionInfoEx& info, int serverR2 = 0);

// The bytes in reverse order.
constexpr uint32_t ByteSwap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}

// Window show states; there are no windows here, the value is accepted and ignored.
inline constexpr uint16_t SW_HIDE = 0;
inline constexpr uint16_t SW_SHOWNORMAL = 1;

// Starts a command line (split by platform::SplitCommandLine, never run through a shell) in
// `folder` (empty: ours), in its own session, optionally under another account, and
// optionally waits for its end. True when it started; on failure errno holds the reason.
bool StartProcess(const std::u16string& commandLine, const std::u16string& folder, bool wait,
                  uint16_t showState, const platform::TUserToken* token = nullptr);

}  // namespace orvik
