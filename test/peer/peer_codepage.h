// Text typed for the peer's command line (UTF-8, as a terminal gives it) and the agents'
// Windows-1252 text, through the project's own code-page tables, the ones orvik_password uses:
// they need none of the C library's conversion modules.
#pragma once

#include <string>
#include <string_view>

namespace orvik::peer {

// What becomes of a combining mark: composed with the letter before it into the code page's
// letter, as the agents convert text (a mark that composes with nothing there is a character the
// code page lacks, never dropped), or every mark a character the code page lacks, as
// orvik_password takes a password (the stored text must be the one typed).
enum class CombiningMarks { kCompose, kRefuse };

// Replaces UTF-8 text by its Windows-1252 text. False, with "orvik_peer: the <what> ..." and the
// reason on standard error and the text left as it was, when the text is not UTF-8 or holds a
// character Windows-1252 lacks (no character is put in its place).
bool ConvertUtf8ToWindows1252(std::string& text, std::string_view what, CombiningMarks marks);

// Windows-1252 text for printing: its characters as UTF-8, with \n, \r, \t and \\ for line
// breaks, tabs and backslashes, and \xHH for the other control bytes and for the five bytes the
// code page leaves undefined (81, 8D, 8F, 90, 9D), so that every byte can be told from the output.
std::string EscapeWindows1252(std::string_view text);

}  // namespace orvik::peer
