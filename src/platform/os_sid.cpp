#include "platform/os_sid.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace orvik::platform {

namespace {

constexpr uint8_t kNtAuthority = 5;

std::string MakeSid(const std::vector<uint32_t>& subAuthorities) {
  std::string sid;
  sid.push_back(1);  // revision
  sid.push_back(static_cast<char>(subAuthorities.size()));
  sid.append(5, '\0');
  sid.push_back(static_cast<char>(kNtAuthority));  // 48-bit authority, big-endian
  for (uint32_t v : subAuthorities) {
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return sid;
}

// Three 32-bit numbers from the machine's identity, so that SIDs differ between machines.
const std::vector<uint32_t>& MachineNumbers() {
  static const std::vector<uint32_t> numbers = [] {
    std::string id;
    std::ifstream in("/etc/machine-id");
    std::getline(in, id);
    std::vector<uint32_t> out;
    for (int part = 0; part < 3; ++part) {
      uint32_t v = 0;
      for (int i = 0; i < 8; ++i) {
        size_t at = static_cast<size_t>(part * 8 + i);
        char c = at < id.size() ? id[at] : '0';
        uint32_t digit = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                         : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                                                : 0;
        v = v << 4 | digit;
      }
      out.push_back(v);
    }
    return out;
  }();
  return numbers;
}

std::string MachineSid(uint32_t rid) {
  std::vector<uint32_t> sub = {21};
  for (uint32_t v : MachineNumbers()) sub.push_back(v);
  sub.push_back(rid);
  return MakeSid(sub);
}

std::vector<uint32_t> SubAuthorities(const std::string& sid) {
  std::vector<uint32_t> out;
  for (size_t at = 8; at + 4 <= sid.size(); at += 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(sid.data() + at);
    out.push_back(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
  }
  return out;
}

}  // namespace

std::string LocalMachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string UserSid(uid_t uid) {
  return uid == 0 ? MakeSid({18}) : MachineSid(static_cast<uint32_t>(uid));
}

std::string GroupSid(gid_t gid) { return MachineSid(static_cast<uint32_t>(gid)); }

bool IsValidSid(const std::string& sid) {
  return sid.size() >= 8 && sid[0] == 1 && static_cast<unsigned char>(sid[1]) <= 15 &&
         sid.size() == 8 + 4 * static_cast<size_t>(static_cast<unsigned char>(sid[1]));
}

std::string SidToText(const std::string& sid) {
  if (!IsValidSid(sid)) return {};
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | static_cast<unsigned char>(sid[i]);
  std::string text = "S-1-" + std::to_string(authority);
  for (uint32_t v : SubAuthorities(sid)) text += "-" + std::to_string(v);
  return text;
}

bool LookupAccountSid(const std::string& sid, std::string& domain, std::string& account,
                      uint32_t& use) {
  domain.clear();
  account.clear();
  use = SidTypeUnknown;
  if (!IsValidSid(sid) || sid[7] != static_cast<char>(kNtAuthority)) return false;
  std::vector<uint32_t> sub = SubAuthorities(sid);
  if (sub == std::vector<uint32_t>{18}) {
    domain = "NT AUTHORITY";
    account = "SYSTEM";
    use = SidTypeWellKnownGroup;
    return true;
  }
  const std::vector<uint32_t>& machine = MachineNumbers();
  if (sub.size() != 5 || sub[0] != 21 || sub[1] != machine[0] || sub[2] != machine[1] ||
      sub[3] != machine[2]) {
    return false;
  }
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* pwResult = nullptr;
  if (getpwuid_r(static_cast<uid_t>(sub[4]), &pw, buffer.data(), buffer.size(), &pwResult) == 0 &&
      pwResult != nullptr) {
    account = pw.pw_name;
    use = SidTypeUser;
  } else {
    group gr{};
    group* grResult = nullptr;
    if (getgrgid_r(static_cast<gid_t>(sub[4]), &gr, buffer.data(), buffer.size(), &grResult) != 0 ||
        grResult == nullptr) {
      return false;
    }
    account = gr.gr_name;
    use = SidTypeGroup;
  }
  domain = LocalMachineName();
  return true;
}

}  // namespace orvik::platform
