// Codecs of the agent link's request text: lines and fields, flags, time stamps, decimal
// numbers, doubles as hex, hex escapes, little-endian integers, length prefixes and the reply
// codes with their texts. Messages are 8-bit text in the ANSI code page with lines separated
// by LF. The text and escape helpers these build on (ExtractField, EscapeCRLF, UnescapeCRLF,
// HexDigitValue, ...) come with common/text.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"

namespace orvik {

// ---- lines (LF-separated; line numbers from 1)

// Line n (empty lines count, the last runs to the end; empty when missing). With trim, a line
// that begins or ends with a byte <= 32 loses every such byte at both ends.
std::string GetLineN(std::string_view text, int n, bool trim);
// Number of LF bytes.
int CountLines(std::string_view text);
// Removes everything up to and including the first LF; clears text without one.
void DeleteFirstLine(std::string& text);
// Removes everything up to and including the n-th LF (n <= 0: no change); clears text when it
// has fewer LFs.
void DeleteFirstLines(std::string& text, int n);
// The same result as DeleteFirstLines, found from the start of line n + 1.
void CutFirstLines(std::string& text, int n);
// The text from the start of line n + 1; the whole text for n <= 0; empty when there is no
// such line or it starts past the end.
std::string TextAfterLines(std::string_view text, int n);

// ---- values

char BoolToFlag(bool value);
// True only for the text "1".
bool FlagToBool(std::string_view text);
// "DDMMYYYYHHNNSS" of a date-time (days since 1899-12-30, time as the fraction); empty for a
// value outside the years 1 to 9999.
std::string DateTimeToStamp(double dateTime);
// General format with up to 15 significant digits and "." ("1.5", "0.25", "1E20", "1.5E-10").
std::string FloatToDotStr(double value);
// Reads a decimal number with "." (blanks around it allowed); throws EConvertError when the
// text is not a finite number.
double DotStrToFloat(std::string_view text);
// 16 upper-case hex digits of the double's little-endian bytes ("000000000000F03F" for 1.0).
std::string DoubleToHex(double value);
// Inverse of DoubleToHex; 0.0 unless the text has exactly 16 characters.
double HexToDouble(std::string_view text);
// Bytes 0 to "9" become two hex digits, every other byte is copied ("a b1" -> "a20b31").
std::string HexEscape(std::string_view text);
std::string HexUnescape(std::string_view text);
// "0"-"9" give 0-9, "A"-"F" 10-15, anything else (lower case too) 0.
int HexNibbleValue(char ch);
// Each code unit as four upper-case hex digits.
std::string WideToHex(std::u16string_view text);
// Each complete group of four hex digits becomes one code unit.
std::u16string HexToWide(std::string_view text);

// ---- little-endian integers

// Four bytes, least significant first.
std::string Int32ToLE(int32_t value);
// The signed value of the four bytes at p.
int32_t LEToInt32(const void* p);
// The same from the first four bytes of bytes; 0 when there are fewer.
int32_t LEToInt32(std::string_view bytes);
// The text's length as a little-endian integer of width 1, 2, 4 or 8 bytes (low bytes kept);
// empty for another width.
std::string EncodeLength(std::string_view text, int width);
// Width 1 and 2 unsigned, 4 signed 32-bit, 8 signed 64-bit; 0 for another width.
int64_t DecodeLength(const void* p, int width);
// The same from the start of bytes; 0 when there are fewer than width bytes.
int64_t DecodeLength(std::string_view bytes, int width);

// ---- reply codes

// The number in the reply's first three characters; 0 when they are not a number.
int GetReplyCode(std::string_view reply);
// The text of the reply's code ("Ok", "Wrong Parameter", ..., "Error" for unknown codes).
std::string ReplyCodeText(std::string_view reply);
std::string ReplyCodeTextOf(int code);

}  // namespace orvik
