// FTP listings from the network: every line through the listing-line parser and the folder
// scan's choice, in each scan mode and date order, as the file check reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks/net/ftp_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kOrders[] = {"MDY", "DMY", "YMD", "YDM"};
  orvik::TFTPTestClass test;
  test.scanmode = static_cast<orvik::TFtpScanMode>(1 + data[0] % 6);
  test.DateFormat = kOrders[(data[0] >> 4) % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    orvik::TFtpListEntry entry;
    orvik::ParseFtpListLine(line, entry);
    test.OfferListLine(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return 0;
}
