// POP3 and SMTP answers from the network: status lines, multi-line answers with dot-stuffing,
// and whole SMTP replies with continuation lines, fed in small pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/net/mail_client.h"
#include "checks/net/smtp_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  for (int pass = 0; pass < 2; ++pass) {
    size_t pos = 0;
    orvik::TMailReader reader([&]() -> std::string {
      if (pos >= bytes.size()) throw orvik::EMailError(orvik::TMailFailure::Other, "closed");
      const std::string chunk = bytes.substr(pos, piece);
      pos += chunk.size();
      return chunk;
    });
    try {
      for (int i = 0; i < 32; ++i) {
        if (pass == 0) {
          if (orvik::ReadPop3Status(reader).Ok) orvik::ReadPop3Lines(reader);
        } else {
          orvik::SmtpReplyCode(orvik::ReadSmtpReply(reader));
        }
      }
    } catch (const orvik::EMailError&) {
    }
  }
  return 0;
}
