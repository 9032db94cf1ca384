#include "peer/peer_password.h"

#include <iostream>

#include "platform/codepage.h"

namespace orvik::peer {

bool ConvertPasswordToStoredText(std::string& password) {
  using namespace orvik::platform;
  const std::u16string wide = Utf8Decode(password);
  // The decoder is strict: only valid UTF-8 comes back unchanged through it.
  if (Utf8Encode(wide) != password) {
    std::cerr << "orvik_peer: the password is not UTF-8 text\n";
    return false;
  }
  // A character the code page lacks, or a mark it composes, does not come back as it was.
  std::string ansi;
  std::u16string back;
  if (!WideToCodePage(wide, kCodePageAnsi, ansi) || !CodePageToWide(ansi, kCodePageAnsi, back) ||
      back != wide) {
    std::cerr << "orvik_peer: the password holds a character Windows-1252 lacks\n";
    return false;
  }
  password = ansi;
  return true;
}

}  // namespace orvik::peer
