#include "platform/os_privileges.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <string_view>

namespace orvik::platform {

int CapabilityOfPrivilege(const std::string& name) {
  if (name == "SeShutdownPrivilege" || name == "SeRemoteShutdownPrivilege") return CAP_SYS_BOOT;
  return -1;
}

bool SetEffectiveCapability(int capability, bool enable) {
  if (capability < 0 || !CAP_IS_SUPPORTED(capability)) return false;
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return false;
  const cap_value_t value = capability;
  cap_flag_value_t permitted = CAP_CLEAR;
  bool ok = cap_get_flag(caps, value, CAP_PERMITTED, &permitted) == 0;
  if (ok && enable && permitted != CAP_SET) ok = false;
  if (ok) ok = cap_set_flag(caps, CAP_EFFECTIVE, 1, &value, enable ? CAP_SET : CAP_CLEAR) == 0;
  if (ok) ok = cap_set_proc(caps) == 0;
  cap_free(caps);
  return ok;
}

bool CapabilityInBoundingSet(const std::string& name) {
  cap_value_t value = 0;
  if (cap_from_name(name.c_str(), &value) != 0) return true;
  return ::prctl(PR_CAPBSET_READ, static_cast<unsigned long>(value), 0, 0, 0) != 0;
}

bool HoldsCapability(const std::string& name) {
  cap_value_t value = 0;
  if (cap_from_name(name.c_str(), &value) != 0) return false;
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return false;
  cap_flag_value_t effective = CAP_CLEAR;
  const bool held =
      cap_get_flag(caps, value, CAP_EFFECTIVE, &effective) == 0 && effective == CAP_SET;
  cap_free(caps);
  return held;
}

std::string FileCapabilitiesWith(const std::string& path, const std::vector<std::string>& names) {
  std::vector<bool> wanted(static_cast<std::size_t>(cap_max_bits()));
  std::vector<std::string> unknown;  // names libcap does not know follow the others as given
  for (const std::string& name : names) {
    cap_value_t value = 0;
    if (cap_from_name(name.c_str(), &value) == 0 && value >= 0 &&
        static_cast<std::size_t>(value) < wanted.size()) {
      wanted[static_cast<std::size_t>(value)] = true;
    } else {
      unknown.push_back(name);
    }
  }
  std::string list;
  const auto append = [&list](std::string_view name) {
    if (!list.empty()) list += ',';
    list += name;
  };
  cap_t file = cap_get_file(path.c_str());
  for (cap_value_t value = 0; value < cap_max_bits(); ++value) {
    cap_flag_value_t permitted = CAP_CLEAR;
    if (!wanted[static_cast<std::size_t>(value)] &&
        (file == nullptr || cap_get_flag(file, value, CAP_PERMITTED, &permitted) != 0 ||
         permitted != CAP_SET)) {
      continue;
    }
    char* text = cap_to_name(value);
    if (text == nullptr) continue;
    append(text);
    cap_free(text);
  }
  if (file != nullptr) cap_free(file);
  for (const std::string& name : unknown) append(name);
  return list;
}

bool RunsWithNoNewPrivs() { return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1; }

}  // namespace orvik::platform
