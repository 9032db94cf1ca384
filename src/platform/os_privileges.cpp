#include "platform/os_privileges.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <string_view>

namespace orvik::platform {

namespace {

// Whether the bounding set holds the capability; true when it cannot be told.
bool InBoundingSet(cap_value_t value) {
  return ::prctl(PR_CAPBSET_READ, static_cast<unsigned long>(value), 0, 0, 0) != 0;
}

// The capabilities named, by number; the names libcap does not know go to unknown, as given.
std::vector<bool> CapabilitySet(const std::vector<std::string>& names,
                                std::vector<std::string>& unknown) {
  std::vector<bool> set(static_cast<std::size_t>(cap_max_bits()));
  for (const std::string& name : names) {
    cap_value_t value = 0;
    if (cap_from_name(name.c_str(), &value) == 0 && value >= 0 &&
        static_cast<std::size_t>(value) < set.size()) {
      set[static_cast<std::size_t>(value)] = true;
    } else {
      unknown.push_back(name);
    }
  }
  return set;
}

// The list of FileCapabilitiesWith; bounded (FileCapabilitiesWithin): the ambient set as well,
// and only the capabilities within the bounding set or among granted.
std::string SetcapList(const std::string& path, const std::vector<std::string>& names, bool bounded,
                       const std::vector<std::string>& granted) {
  std::vector<std::string> unknown;  // names libcap does not know follow the others as given
  const std::vector<bool> wanted = CapabilitySet(names, unknown);
  std::vector<std::string> ignored;
  const std::vector<bool> allowed = CapabilitySet(granted, ignored);
  std::string list;
  const auto append = [&list](std::string_view name) {
    if (!list.empty()) list += ',';
    list += name;
  };
  cap_t file = cap_get_file(path.c_str());
  for (cap_value_t value = 0; value < cap_max_bits(); ++value) {
    const auto at = static_cast<std::size_t>(value);
    cap_flag_value_t permitted = CAP_CLEAR;
    const bool named =
        wanted[at] ||
        (file != nullptr && cap_get_flag(file, value, CAP_PERMITTED, &permitted) == 0 &&
         permitted == CAP_SET) ||
        (bounded && cap_get_ambient(value) == 1);
    if (!named || (bounded && !allowed[at] && !InBoundingSet(value))) continue;
    char* text = cap_to_name(value);
    if (text == nullptr) continue;
    append(text);
    cap_free(text);
  }
  if (file != nullptr) cap_free(file);
  for (const std::string& name : unknown) append(name);
  return list;
}

}  // namespace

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
  return InBoundingSet(value);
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
  return SetcapList(path, names, false, {});
}

std::string FileCapabilitiesWithin(const std::string& path, const std::vector<std::string>& names,
                                   const std::vector<std::string>& granted) {
  return SetcapList(path, names, true, granted);
}

bool RunsWithNoNewPrivs() { return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1; }

}  // namespace orvik::platform
