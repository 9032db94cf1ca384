// A password as a person gives it to the peer's command line (UTF-8 text, as an argument, in the
// environment or in a file) turned into the Windows-1252 text the agents store and hash, through
// the project's own code-page conversion, the one orvik_password uses. The link's cryptography
// stays the peer's own.
#pragma once

#include <string>

namespace orvik::peer {

// Replaces a UTF-8 password by its Windows-1252 text. False, with the reason on standard error
// and the password left as it was, when the text is not UTF-8 or holds a character Windows-1252
// lacks (such a password could never match a stored one).
bool ConvertPasswordToStoredText(std::string& password);

}  // namespace orvik::peer
