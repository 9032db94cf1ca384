// Turns message subjects and bodies into text in the agent's ANSI code page, so that the mail
// filters can match them: MIME multipart bodies part by part, each by its own headers (transfer
// encoding and character set), quoted-printable and Base64 transfer encodings, RFC 2047
// encoded words in subjects. Every input here comes from a mail server: nothing is trusted,
// nothing throws, and every loop and nesting level is bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik {

// Bodies and body parts larger than this are not fetched from the server.
inline constexpr std::size_t kMailFetchLimit = 131072;
// Nesting of multipart bodies and enclosed messages followed; deeper parts are left out.
inline constexpr int kMailMaxPartDepth = 8;
// Body parts looked at in one message; later ones are left out.
inline constexpr int kMailMaxParts = 256;

// What decides how one body part is decoded.
struct TMailPartType {
  std::string Type;      // lower-case, "text"; empty when the part names none
  std::string Subtype;   // lower-case, "plain"
  std::string Charset;   // lower-case, without quotes; empty when none
  std::string Encoding;  // lower-case Content-Transfer-Encoding; empty means 7bit
  std::string Boundary;  // multipart boundary, as written
};

// The header block and the body of a message or of a body part: the header block ends at the
// first empty line. A text without an empty line is all headers when it starts with a header
// field, else all body.
void SplitMailMessage(std::string_view message, std::string_view& headers,
                      std::string_view& body);

// Content-Type and Content-Transfer-Encoding of a header block.
TMailPartType MailPartType(std::string_view headers);

// Whether a part holds text worth matching: text/*, an XML type, or no type named.
bool IsMailTextPart(const TMailPartType& type);

// RFC 2045 quoted-printable: "=" and two hex digits (either case) give that byte, "=" at the
// end of a line (blanks may follow it) joins the lines; any other "=" stays as it is.
std::string DecodeQuotedPrintable(std::string_view text);

// Bytes in a MIME character set to the ANSI code page. UTF-8, UTF-7 and the single-byte sets
// the code-page layer knows are converted (characters the ANSI code page lacks become "?");
// KOI8 text becomes Windows-1251 bytes. With an empty, "us-ascii" or unknown charset, text
// that is valid UTF-8 is converted from UTF-8 and anything else is kept byte for byte.
std::string CharsetToAnsi(std::string_view bytes, std::string_view charset);

// A subject header: RFC 2047 encoded words ("=?charset?B?...?=" and "=?charset?Q?...?=")
// decoded, the blanks between two encoded words dropped, the rest read as CharsetToAnsi
// reads text without a charset. Folding line breaks are removed.
std::string DecodeSubject(std::string_view subject);

// The readable text of a body: a multipart body gives its text parts in order, each decoded
// by its own headers and ended with a line break; parts that are not text (attachments,
// images) are left out; an enclosed message gives its own body. A single-part body is decoded
// by the transfer encoding and character set of headers. Parts are text when their type is
// text/*, an XML type, or not named.
std::string DecodeMailBody(std::string_view headers, std::string_view body);

// One body part whose type is already known (an IMAP part fetched on its own).
std::string DecodeMailPart(const TMailPartType& type, std::string_view body);

// A whole message (headers and body) as DecodeMailBody decodes it.
std::string DecodeMailMessage(std::string_view message);

}  // namespace orvik
