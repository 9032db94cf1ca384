#include "peer/peer_password.h"

#include "peer/peer_codepage.h"

namespace orvik::peer {

bool ConvertPasswordToStoredText(std::string& password) {
  return ConvertUtf8ToWindows1252(password, "password", CombiningMarks::kRefuse);
}

}  // namespace orvik::peer
