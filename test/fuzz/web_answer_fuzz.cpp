// Answers of web services: the SOAP fault and OPC error scanners, the WebDAV quota reader and
// the XML condition check around the XML parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/net/soap_check.h"
#include "checks/net/webdav_quota.h"
#include "checks/net/xml_condition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer(reinterpret_cast<const char*>(data), size);
  std::string text, value, error;
  orvik::FindSoapFault(answer, text);
  orvik::FindOpcError(answer, text);
  int64_t used = 0, available = 0;
  orvik::ReadQuotaAnswer(answer, used, available, error);
  orvik::RunXmlCheck(answer, "//*", true, orvik::tacmEvery, orvik::xcmGreater, "1/2/2020", value,
                     error);
  orvik::RunXmlCheck(answer, "//@*|//text()", true, orvik::tacmAverage, orvik::xcmEqual, "1,5",
                     value, error);
  return 0;
}
