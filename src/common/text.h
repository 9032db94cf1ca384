// General text library: fields and words, counting, searching and replacing, quotes and
// paths (text.cpp), and the encodings, escapes, code-page conversions, tag values and the
// stored-string scrambler (text_encodings.cpp).
//
// 8-bit text is std::string holding bytes in the ANSI code page (Windows-1252); UTF-16 text is
// std::u16string. Most helpers exist in both forms under one name and with the same rules;
// each is implemented once as a template over the character type. Positions, field numbers
// and word numbers count from 1; a position of 0 means "not found". No helper keeps state and,
// apart from UnscrambleText, none throws: failure is reported through the result (empty text,
// 0, false).
//
// Letters, digits and lower-casing "by the locale" mean: Windows-1252 for 8-bit text (see
// IsLocaleAlnum/LocaleLower) and Unicode simple case mapping of the BMP for UTF-16 text.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions.h"

namespace orvik {

// Raised by the conversion routines that report a malformed value by exception
// (UnscrambleText, DotStrToFloat).
class EConvertError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// A set of byte values, for HasCharFromSet.
using TCharSet = std::bitset<256>;

// ---------------------------------------------------------------------------------------------
// Locale rules

// Letter or digit: Windows-1252 for bytes, Unicode for UTF-16 code units (surrogates are not).
bool IsLocaleAlnum(char ch);
bool IsLocaleAlnum(char16_t ch);
// Lower-case form: Windows-1252 for bytes, Unicode simple mapping for UTF-16 code units. The
// mapping is one unit to one unit, so lengths and positions never change.
char LocaleLower(char ch);
char16_t LocaleLower(char16_t ch);
std::string LocaleLower(std::string_view text);
std::u16string LocaleLower(std::u16string_view text);

// ---------------------------------------------------------------------------------------------
// Fields and words

// Field n of the text split at every sep; empty fields count and the last field runs to the
// end. Empty when n < 1 or there are fewer fields.
std::string ExtractField(std::string_view text, int n, char sep);
std::u16string ExtractField(std::u16string_view text, int n, char16_t sep);

// For a blank sep: word n, where TAB, LF and CR count as blanks and runs of blanks separate
// once. For any other sep exactly ExtractField.
std::string ExtractWord(std::string_view text, int n, char sep);
std::u16string ExtractWord(std::u16string_view text, int n, char16_t sep);

// For a blank sep: runs of characters other than blank and TAB. Otherwise separators + 1, less
// one when the text ends with sep. 0 for an empty text.
int CountWords(std::string_view text, char sep);
int CountWords(std::u16string_view text, char16_t sep);

// Start of field n as ExtractField counts them; 0 when that lies beyond the end of the text.
int FieldPos(std::string_view text, int n, char sep);
int FieldPos(std::u16string_view text, int n, char16_t sep);

// Like FieldPos, but a field just after a final separator starts at length + 1 and an empty
// text has field 1 at 1. For a blank sep: start of word n as ExtractWord counts words.
int FieldStartPos(std::string_view text, int n, char sep);

// Field n of a CSV line: double-quoted fields may hold sep and doubled quotes.
std::string CsvField(std::string_view text, int n, char sep);

// Returns the part before the first sep and removes it and the sep from text; without sep
// returns the whole text and empties it.
std::string FetchToken(std::string& text, char sep);
std::u16string FetchToken(std::u16string& text, char16_t sep);

// The characters after the last ch (at most 255); the whole text when ch does not occur.
std::string AfterLastChar(std::string_view text, char ch);
std::u16string AfterLastChar(std::u16string_view text, char16_t ch);

// Last token of a line: a quoted last value without its quotes, else AfterLastChar(text, sep).
std::string LastToken(std::string_view text, char sep);
// First token of a line: a quoted first value without its quotes, else the first word.
std::string FirstToken(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Counting and searching

int CountChar(std::string_view text, char ch);
int CountChar(std::u16string_view text, char16_t ch);

// Non-overlapping, case-sensitive occurrences; 0 for an empty substring.
int CountSubstr(std::string_view substr, std::string_view text);

// First occurrence of substr in text; without caseSensitive both are lower-cased by the
// locale; with wholeWord a match touching a letter or digit on either side is skipped.
// An empty substring is never found.
int PosWord(std::string_view text, std::string_view substr, bool caseSensitive, bool wholeWord);
int PosWord(std::u16string_view text, std::u16string_view substr, bool caseSensitive,
            bool wholeWord);

// Start of the last occurrence, case-sensitive; 0 when none or substr is empty.
int LastPos(std::u16string_view substr, std::u16string_view text);

// True when text begins with a non-empty prefix, case-sensitive.
bool StartsWith(std::u16string_view prefix, std::u16string_view text);

// First occurrence at or after start, with a-z folded to A-Z (no other folding).
int PosTextFrom(std::string_view substr, std::string_view text, int start);

// Same length and same bytes after a-z folding.
bool SameTextAscii(std::string_view a, std::string_view b);

bool HasCharFromSet(std::string_view text, const TCharSet& set);

// ---------------------------------------------------------------------------------------------
// Replacing

// The first occurrence of oldText replaced, case-sensitive.
std::u16string ReplaceFirst(std::u16string_view oldText, std::u16string_view newText,
                            std::u16string_view text);

// Every non-overlapping occurrence replaced, left to right; replaced text is never searched.
std::u16string ReplaceAll(std::u16string_view oldText, std::u16string_view newText,
                          std::u16string_view text, bool caseSensitive);

// Replacement with the matching rules of PosWord. The UTF-16 form with wholeWord works on the
// ANSI forms of its arguments (characters outside Windows-1252 do not survive).
std::string ReplaceAllEx(std::string_view oldText, std::string_view newText, std::string_view text,
                         bool caseSensitive, bool wholeWord);
std::u16string ReplaceAllEx(std::u16string_view oldText, std::u16string_view newText,
                            std::u16string_view text, bool caseSensitive, bool wholeWord);

// Every ch outside quoted stretches becomes newCh; stripQuotes leaves the stretches' quotes out.
std::string ReplaceCharOutsideQuotes(std::string_view text, char ch, char newCh, bool stripQuotes);

// ---------------------------------------------------------------------------------------------
// Quotes, paths and padding

// Removes a matching pair of quote characters (" or ') at both ends.
std::string StripQuotes(std::string_view text);
std::u16string StripQuotes(std::u16string_view text);

// Removes the characters <= 32 (blanks and control characters) at both ends.
std::string TrimText(std::string_view text);
std::u16string TrimText(std::u16string_view text);

// Trims bytes <= 32 at both ends and appends "\" unless empty or ending in "\" or "/".
std::string EnsureTrailingBackslash(std::string_view path);
// Removes one trailing "\" or "/".
std::u16string ExcludeTrailingSlash(std::u16string_view path);

std::u16string RepeatChar(char16_t ch, uint16_t count);
// Puts "0" in front up to width characters.
std::u16string PadZeros(std::u16string_view text, uint16_t width);

// ---------------------------------------------------------------------------------------------
// Code pages

inline constexpr uint16_t kCpAcp = 0;    // the ANSI code page (1252)
inline constexpr uint16_t kCpOemCp = 1;  // the OEM code page (437)
inline constexpr uint16_t kCpUtf7 = 65000;
inline constexpr uint16_t kCpUtf8 = 65001;
inline constexpr uint16_t kAnsiCodePage = 1252;
inline constexpr uint16_t kOemCodePage = 437;

// ---------------------------------------------------------------------------------------------
// Hex and numbers

// "0"-"9" give 0-9, "A"-"Z" and "a"-"z" give 10-35, anything else 0.
int HexDigitValue(char ch);
int HexDigitValue(char16_t ch);
// Writes the two upper-case hex digits of b into out[0] and out[1].
void ByteToHexChars(uint8_t b, char* out);
void ByteToHexChars(uint8_t b, char16_t* out);
std::string ByteToHex(uint8_t b);
std::string BytesToHex(std::string_view bytes);
// Digits of value in radix 2..36 ("-" in front when negative); empty for another radix.
std::string IntToBase(int64_t value, int radix);
// "101B" -> 5. False unless at least one 0/1 digit is followed by a final "B", and false for
// a value of more than 64 significant digits.
bool ParseBinaryLiteral(std::u16string_view text, int64_t& value);
// Non-empty and made only of digits, "+", "-", ".", ",", "E", "e".
bool IsNumberText(std::string_view text);
// The run time's strict integer conversion: an optional sign, then decimal digits, or hex
// digits after "$", "0x" or "0X"; nothing else, not even blanks. Decimal values must fit the
// type; hex values may fill every bit and give that bit pattern ("$FFFFFFFF" is -1 in 32 bits,
// "-$1" is -1). False, with value unchanged, for anything else.
bool StrToIntStrict(std::string_view text, int32_t& value);
bool StrToIntStrict(std::string_view text, int64_t& value);

// ---------------------------------------------------------------------------------------------
// Escapes

// "%" and two hex digits become their byte; everything else is copied.
std::string UrlDecode(std::string_view text);
// With all every byte becomes "%XX"; otherwise only bytes 00-2F and 80-FF.
std::string UrlEncode(std::string_view text, bool all);
// CR -> "%0D", LF -> "%0A"; the inverse accepts only upper-case "D" and "A".
std::string EscapeCRLF(std::string_view text);
// The same escaped text appended to out; EscapedCRLFSize is its length, for a reserve beforehand.
void AppendEscapedCRLF(std::string& out, std::string_view text);
size_t EscapedCRLFSize(std::string_view text);
std::string UnescapeCRLF(std::string_view text);
// Base64 with every character outside the alphabet skipped; an incomplete last group dropped.
std::string Base64DecodeText(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Code-page conversions. codePage is a Windows code page number or kCpAcp/kCpOemCp.

// Composed forms where the code page has them, non-spacing marks without one dropped, and
// characters the code page lacks become "?". Empty on failure (unknown code page).
std::string WideToCodePage(std::u16string_view text, uint16_t codePage);
// Malformed sequences become U+FFFD.
std::u16string Utf8ToWide(std::string_view text);
std::string Utf8ToCodePage(std::string_view text, uint16_t codePage);
std::u16string Utf7ToWide(std::string_view text);
std::string Utf7ToCodePage(std::string_view text, uint16_t codePage);
// Every byte from code page 437 to Windows-1252 (unmappable ones as "?"); same length.
std::string OemToAnsi(std::string_view text);
std::string Koi8ToWin1251(std::string_view text);

// Conveniences on the same layer: ANSI (Windows-1252) <-> UTF-16, UTF-16 -> UTF-8.
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);
std::string WideToUtf8(std::u16string_view text);
// Request text (the ANSI code page) to UTF-8, as file names and most libraries take it, and back.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);

// ---------------------------------------------------------------------------------------------
// Tag values: "<name>value</name>", names compared without case.

std::u16string GetTagValue(std::u16string_view text, std::u16string_view name);
// Returns the value of the first complete element and removes the element from text; stray
// closing tags before it are removed too.
std::string CutTagValue(std::string& text, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Stored-string scrambling (the outer layer of passwords in the settings file).

// XOR with a fixed 11-byte table, written as hex digits in reverse byte order.
std::string ScrambleText(std::string_view text);
// Inverse of ScrambleText; throws EConvertError when a pair is not two hex digits.
std::string UnscrambleText(std::string_view text);

}  // namespace orvik
