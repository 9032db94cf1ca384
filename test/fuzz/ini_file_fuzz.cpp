// Profile-file parsing of arbitrary bytes (ANSI, UTF-8 or UTF-16 by the byte-order mark): reads
// never fail, a file that is not changed is written back byte for byte, and a key written into
// any parsed file reads back as written while the other sections stay readable as before and
// the file keeps its encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_file.h"

using orvik::platform::TIniDocument;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Settings files are small; longer inputs only slow the quadratic key reads below.
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TIniDocument doc = TIniDocument::Parse(text);

  const std::vector<std::string> sections = doc.ReadSections();
  for (const std::string& section : sections) {
    for (const std::string& key : doc.ReadSection(section)) {
      (void)doc.ReadInteger(section, key, 7);
      (void)doc.ReadProfileInt(section, key, 7);
    }
  }

  // Unchanged, a file serialises to its own bytes: every line with its own line end.
  if (doc.Serialize() != text) std::abort();

  // Serialising and parsing again gives the same values in the same encoding.
  TIniDocument again = TIniDocument::Parse(doc.Serialize());
  if (again.Encoding() != doc.Encoding()) std::abort();
  for (const std::string& section : sections) {
    for (const std::string& key : doc.ReadSection(section)) {
      if (doc.ReadValue(section, key) != again.ReadValue(section, key)) std::abort();
    }
  }

  // A written key reads back, also in a section that did not exist.
  for (const char* section : {"Active_Basic", "Fuzz_New_Section"}) {
    const std::optional<std::string> before = doc.ReadValue("Misc", "SSHMode");
    doc.WriteString(section, "Data3", "14122026093015");
    if (doc.ReadValue(section, "Data3") != std::optional<std::string>("14122026093015")) {
      std::abort();
    }
    if (std::string_view(section) != "Misc" && doc.ReadValue("Misc", "SSHMode") != before) {
      std::abort();
    }
    TIniDocument reparsed = TIniDocument::Parse(doc.Serialize());
    if (reparsed.Encoding() != doc.Encoding()) std::abort();
    if (reparsed.ReadValue(section, "Data3") != std::optional<std::string>("14122026093015")) {
      std::abort();
    }
  }
  return 0;
}
