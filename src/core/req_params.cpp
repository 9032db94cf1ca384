#include "core/req_params.h"

#include "common/ip_list.h"
#include "common/url_text.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/request_text.h"

namespace orvik {

namespace {

constexpr uint32_t kErrorNotSupported = 50;

std::mutex& ConnectShareMutex() {
  static std::mutex m;
  return m;
}

TConnectShareFunc& ConnectShareHandler() {
  static TConnectShareFunc handler;
  return handler;
}

uint32_t ConnectShare(const std::u16string& path, const std::u16string& user,
                      const std::u16string& password, bool force) {
  TConnectShareFunc handler;
  {
    std::lock_guard<std::mutex> lock(ConnectShareMutex());
    handler = ConnectShareHandler();
  }
  return handler ? handler(path, user, password, force) : kErrorNotSupported;
}

}  // namespace

void SetConnectShareHandler(TConnectShareFunc handler) {
  std::lock_guard<std::mutex> lock(ConnectShareMutex());
  ConnectShareHandler() = std::move(handler);
}

void ParseConnectAs(std::string_view params, int n, std::string& user, std::string& password,
                    const std::u16string& defaultPath) {
  user.clear();
  password.clear();
  std::string name = GetLineN(params, n, true);
  if (name.empty()) return;
  password = GetLineN(params, n + 1, true);
  const std::string domain = GetLineN(params, n + 2, true);
  std::string path = GetLineN(params, n + 3, true);
  const bool force = FlagToBool(GetLineN(params, n + 4, true));

  // Qualify the name with the domain, unless it carries one already or the account belongs to
  // the target itself (the domain is the path's host, an address, "*" or "localhost").
  if (!domain.empty() && domain != "*" && domain != "localhost" &&
      name.find_first_of("@\\") == std::string::npos && !IsDottedQuad(domain) &&
      !IsSameHost(domain, path)) {
    name += "@" + domain;
  }
  if (path.empty()) path = WideToAnsi(defaultPath);
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) return;
  user = name;
  // A failed connection shows later as the handler's own file or service error.
  ConnectShare(AnsiToWide(path), AnsiToWide(user), AnsiToWide(password), force);
}

std::string SysErrorReply(uint32_t code) { return EscapeCRLF(GetSysErrorTextA(code)); }

const std::string& ServiceControlWord(int mode) {
  static const std::array<std::string, 4> kWords = {"stopped", "started", "restarted", "restarted"};
  static const std::string kNone;
  return mode >= 0 && mode < 4 ? kWords[static_cast<size_t>(mode)] : kNone;
}

std::mutex& DbLoginLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace orvik
