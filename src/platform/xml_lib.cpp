#include "platform/xml_lib.h"

namespace orvik::platform {

TBoundLibrary& XmlLibrary() {
  static auto* library =
      new TBoundLibrary({"libxml2.so.2"}, ORVIK_BOUND_ENTRY_NAMES(ORVIK_XML_ENTRIES));
  return *library;
}

}  // namespace orvik::platform
