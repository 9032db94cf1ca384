// Managed-object pages of an ESXi host: the machine-link list, the tag readers, the datastore
// references and the sensor-row scan over one page text. The first byte picks a tag for the
// readers; the rest is the page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/wmi/esxi_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTags[] = {"memorySize", "configStatus", "diskPath", "capacity",
                                      "ManagedObjectReference", "datastore", "a", ""};
  const std::string tag = kTags[data[0] % 8];
  const std::string page(reinterpret_cast<const char*>(data) + 1, size - 1);

  orvik::TGuestList machines;
  orvik::ParseMobLinks(page, machines);
  for (const auto& m : machines) {
    if (m.link.empty() || m.link[0] != '/') __builtin_trap();
  }
  try {
    orvik::HtmlTagText(tag, page);
  } catch (const orvik::EEsxiPage&) {
  }
  try {
    orvik::HtmlTagNumber(tag, page);
  } catch (const orvik::EEsxiPage&) {
  }
  try {
    orvik::HtmlClosingTagText(tag, page);
  } catch (const orvik::EEsxiPage&) {
  }
  std::string cut = page;
  orvik::SkipToMarker(tag, cut);
  char form = 0;
  orvik::DatastoreIds(page, form);
  std::string name;
  orvik::ScanSensorRows(page, name);
  orvik::EsxiStatusLine(page);
  return 0;
}
