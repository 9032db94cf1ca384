// IMAP answers from the network: the response reader (lines, literals, caps) fed in small
// pieces, the parser, and what the client takes out of FETCH answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/net/mail_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  // The first byte sets the piece size, so that lines and literals split anywhere.
  const size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  orvik::TMailReader reader([&]() -> std::string {
    if (pos >= bytes.size()) throw orvik::EMailError(orvik::TMailFailure::Other, "closed");
    const std::string chunk = bytes.substr(pos, piece);
    pos += chunk.size();
    return chunk;
  });
  try {
    for (int i = 0; i < 64; ++i) {
      const orvik::TImapResponse r = orvik::ReadImapResponse(reader);
      for (const auto& item : r.Items) {
        if (item.Kind != orvik::TImapValue::List) continue;
        for (const auto& v : item.Items) {
          orvik::ImapLeafParts(v);
          orvik::MailAddresses(orvik::MailHeaderField(v.Text, "To"));
        }
      }
    }
  } catch (const orvik::EMailError&) {
  }
  return 0;
}
