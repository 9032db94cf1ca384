// The DICOM probe's reading of received PDUs: the P-DATA-TF echo answer check and the reject,
// abort and invalid-PDU texts, over arbitrary PDU data. The first byte is the PDU type.
#include <cstddef>
#include <cstdint>

#include "checks/net/dicom_echo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > orvik::TDiCOMEcho::kMaxPdu + 1) return 0;
  const int type = data[0];
  (void)orvik::EchoConfirmedBy(data + 1, size - 1);
  try {
    orvik::RaisePduError(type, data + 1, size - 1);
  } catch (const orvik::EDiCOMSendError&) {
  }
  return 0;
}
