// Pages of network temperature sensor units: the "/temp", "/config" and "/data" readers and the
// XML probe scanner. The input's first byte picks the model kind and the probe number; the rest
// holds the five pages separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "checks/devices/temp_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int kind = data[0] % 7;
  int probe = data[0] / 7 % 5;
  static const char* const kPaths[] = {"/config", "/temp", "/data", "/xmlconfig", "/xmldata"};
  std::map<std::string, std::string> pages;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t p = 0;
  for (const char* path : kPaths) {
    size_t q = rest.find('\0', p);
    pages[path] = rest.substr(p, q == std::string::npos ? std::string::npos : q - p);
    if (q == std::string::npos) break;
    p = q + 1;
  }
  orvik::TSensorUnit unit;
  unit.Host = "unit.test";
  unit.Fetch = [&](const std::string& url, int32_t, std::string& body) -> uint8_t {
    auto it = pages.find(url.substr(url.find('/', 7)));
    if (it == pages.end()) return 2;
    body = it->second;
    return 1;
  };
  std::vector<std::string> list;
  int k = kind;
  orvik::ListSensorProbes(unit, list, k);
  std::string value, name = list.empty() ? "1:1:x" : list.front();
  orvik::ReadSensorProbe(unit, probe, value, name, kind);
  double low = 0, high = 0;
  bool lowFlag = false, highFlag = false;
  orvik::ReadSensorRange(unit, low, high, lowFlag, highFlag, kind);
  return 0;
}
