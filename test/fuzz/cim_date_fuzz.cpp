// Fuzzes the reader of management date texts, which come from other machines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/wmi/wmi_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)orvik::CimDateToDateTime(text);
  } catch (const orvik::EOrvikError&) {
  }
  return 0;
}
