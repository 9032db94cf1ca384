// Fuzzes the S.M.A.R.T. attribute decoder (bytes a disk hands out) and the date readers of the
// security products' data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks/wmi/smart_data.h"
#include "checks/wmi/wmi_inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: where the attribute bytes end and the threshold bytes begin.
  if (size == 0) return 0;
  size_t split = 1 + (size > 1 ? data[0] % size : 0);
  if (split > size) split = size;
  std::vector<uint8_t> attrs(data + 1, data + split);
  std::vector<uint8_t> limits(data + split, data + size);
  orvik::TDiskSmartInfo info;
  orvik::DecodeSmartAttributes(attrs, limits, info);

  std::string text(reinterpret_cast<const char*>(data), size);
  int32_t day = 0;
  (void)orvik::KasperskyBaseDate(text, day);
  orvik::TDateTime date = 0;
  (void)orvik::UpdateInstallDate(text, date);
  return 0;
}
