#include "checks/wmi/smart_data.h"

#include <optional>

#include "checks/wmi/wmi_query.h"
#include "common/text.h"

namespace orvik {

namespace {

constexpr size_t kMaxDisks = 512;
constexpr const char* kNoDrive = "No drive with SMART info found";
constexpr const char* kRootWmi = "root\\wmi";

bool IsKeptId(int id) {
  switch (id) {
    case 1: case 3: case 5: case 9: case 10: case 188: case 194: case 197: case 198:
      return true;
    default:
      return false;
  }
}

// The bytes of a one-dimensional array value; nothing for any other value.
std::optional<std::vector<uint8_t>> Bytes(const TVariant& value) {
  const TVarArray* a = std::get_if<TVarArray>(&value.V);
  if (a == nullptr) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(a->Elements.size());
  for (const TVariant& e : a->Elements) {
    int64_t v = 0;
    if (auto* i = std::get_if<int64_t>(&e.V)) v = *i;
    else if (auto* u = std::get_if<uint64_t>(&e.V)) v = static_cast<int64_t>(*u);
    else if (auto* d = std::get_if<double>(&e.V)) v = static_cast<int64_t>(*d);
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

bool Truthy(const TVariant& v) {
  if (auto* b = std::get_if<bool>(&v.V)) return *b;
  if (auto* i = std::get_if<int64_t>(&v.V)) return *i != 0;
  if (auto* s = std::get_if<std::u16string>(&v.V)) return LocaleLower(*s) == u"true";
  return false;
}

struct TSmartData {
  OleArr predict, names, thresholds, data;
};

bool ReadArrays(const std::string& host, const std::string& user, const std::string& password,
                bool withNames, TSmartData& d, std::string& errorText) {
  if (!WmiGetArrayProperty(host, kRootWmi, user, password, "MSStorageDriver_FailurePredictStatus",
                           "PredictFailure", d.predict, errorText)) {
    return false;
  }
  if (withNames &&
      !WmiGetArrayProperty(host, kRootWmi, user, password, "MSStorageDriver_FailurePredictStatus",
                           "InstanceName", d.names, errorText)) {
    return false;
  }
  return WmiGetArrayProperty(host, kRootWmi, user, password,
                             "MSStorageDriver_FailurePredictThresholds", "VendorSpecific",
                             d.thresholds, errorText) &&
         WmiGetArrayProperty(host, kRootWmi, user, password, "MSStorageDriver_FailurePredictData",
                             "VendorSpecific", d.data, errorText);
}

// Attribute and threshold bytes of disk k, when both are arrays.
bool DiskBytes(const TSmartData& d, size_t k, std::vector<uint8_t>& attrs,
               std::vector<uint8_t>& limits) {
  if (k >= d.data.size() || k >= d.thresholds.size()) return false;
  auto a = Bytes(d.data[k]);
  auto t = Bytes(d.thresholds[k]);
  if (!a || !t) return false;
  attrs = std::move(*a);
  limits = std::move(*t);
  return true;
}

}  // namespace

void DecodeSmartAttributes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& t,
                           TDiskSmartInfo& info) {
  int previous = 0;
  // Only whole slots are read: the raw value's high byte is the last one used.
  for (size_t j = 2; j + 6 < a.size(); j += 12) {
    int id = a[j];
    if (previous > id) break;
    previous = id;
    if (id == 0) continue;
    bool preFailure = (a[j + 1] & 1) != 0;
    if (!preFailure && !IsKeptId(id)) continue;
    int threshold = j + 1 < t.size() ? t[j + 1] : 0;
    int value = a[j + 3];
    int32_t raw = a[j + 5] + 256 * a[j + 6];
    bool failing = preFailure && threshold > 0 && threshold >= value;
    switch (id) {
      case 1: info.readerr = raw; info.readerr_flag = failing; break;
      case 3: info.spinup = raw; info.spinup_flag = failing; break;
      case 5: info.bsectors = raw; info.bsectors_flag = failing; break;
      case 9: info.hours = raw; info.hours_flag = failing; break;
      case 194: info.temp = raw; info.temp_flag = failing; break;
      case 10: info.spinCnt = raw; break;
      case 188: info.timeoutCnt = raw; break;
      case 197: info.pendingCnt = raw; break;
      case 198: info.uncorrCnt = raw; break;
      default: break;
    }
    if (failing && info.reasonID == 0) {
      info.reasonID = id;
      info.reasonVal = raw;
    }
  }
}

bool SmartStatusTest(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& skipList, TSmartArrEx& disks, std::string& errorText) {
  disks.clear();
  errorText.clear();
  size_t filled = 0;
  try {
    TSmartData d;
    if (!ReadArrays(host, user, password, true, d, errorText)) return false;
    if (d.predict.empty() || d.names.size() != d.predict.size()) return false;
    disks.assign(std::min(d.predict.size(), kMaxDisks), TDiskSmartInfo{});
    for (size_t k = 0; k < d.predict.size() && filled < disks.size(); ++k) {
      std::vector<uint8_t> attrs, limits;
      if (!DiskBytes(d, k, attrs, limits)) continue;
      std::string name = WideToAnsi(VariantToText(d.names[k], 0));
      if (!skipList.empty() && skipList.find("\n" + name + "\n") != std::string::npos) continue;
      TDiskSmartInfo& info = disks[filled++];
      info.diskname = name;
      info.StatusBad = Truthy(d.predict[k]);
      info.reasonID = 0;
      DecodeSmartAttributes(attrs, limits, info);
    }
  } catch (const std::exception& e) {
    errorText = e.what();
    disks.resize(filled);
    return false;
  }
  disks.resize(filled);
  if (filled == 0) {
    errorText = kNoDrive;
    return false;
  }
  return true;
}

bool SmartInventory(const std::string& host, const std::string& user, const std::string& password,
                    int32_t& count, std::array<TDiskSmartInfo, 3>& disks, std::string& errorText) {
  count = 0;
  disks = {};
  try {
    TSmartData d;
    if (!ReadArrays(host, user, password, false, d, errorText)) return false;
    if (d.predict.empty()) {
      errorText.clear();
      return false;
    }
    for (size_t k = 0; k < d.predict.size(); ++k) {
      std::vector<uint8_t> attrs, limits;
      if (!DiskBytes(d, k, attrs, limits)) continue;
      if (++count > 3) break;
      TDiskSmartInfo& info = disks[static_cast<size_t>(count - 1)];
      info.diskname = "Disk" + std::to_string(k);
      info.StatusBad = Truthy(d.predict[k]);
      DecodeSmartAttributes(attrs, limits, info);
    }
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
  if (count > 0) return true;
  errorText = kNoDrive;
  return false;
}

}  // namespace orvik
