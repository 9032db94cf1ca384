// Pages fetched by the URL test: the frame, inline-frame and image scanner, the parts between
// two tags and the resolution of the references found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks/net/url_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page(reinterpret_cast<const char*>(data), size);
  for (const auto& sub : orvik::PageSubResources(page, true, true)) {
    orvik::CombineUrl("http://host.test:8080/dir/page.html", sub.Ref);
  }
  std::vector<std::string_view> parts;
  orvik::PartsBetweenTags(page, "<div", "</div>", parts);
  orvik::PartsBetweenTags(page, "", "</b>", parts);
  return 0;
}
