// Code-page layer: conversions between UTF-16 and the 8-bit code pages (Windows code page
// numbers), with our own UTF-8 codec. The ANSI code page is Windows-1252 and the OEM code page
// 437; both are tables of our own, so they work without glibc's conversion modules (gconv),
// which every other code page goes through (iconv).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::platform {

inline constexpr uint16_t kCodePageAnsi = 1252;
inline constexpr uint16_t kCodePageOem = 437;
inline constexpr uint16_t kCodePageUtf7 = 65000;
inline constexpr uint16_t kCodePageUtf8 = 65001;

// 0 (the ANSI code page) gives 1252 and 1 (the OEM code page) 437; any other number is itself.
uint16_t ResolveCodePage(uint16_t codePage);

// Bytes of a code page to UTF-16. Bytes that do not decode become U+FFFD, except that the
// unassigned bytes 80-9F of the code pages 1250-1258 become the C1 control of the same value,
// as Windows maps them (so every Windows-1252 byte survives a round trip). False when the code
// page is unknown.
bool CodePageToWide(std::string_view bytes, uint16_t codePage, std::u16string& out);

// UTF-16 to a code page: a base letter followed by combining marks is composed where the code
// page has the composed letter, non-spacing marks without one are dropped, and characters the
// code page lacks (lone surrogates among them) become defaultChar. False when the code page is
// unknown.
bool WideToCodePage(std::u16string_view text, uint16_t codePage, std::string& out,
                    char defaultChar = '?');

// UTF-8 decoding; every maximal malformed subsequence becomes one U+FFFD.
std::u16string Utf8Decode(std::string_view bytes);
// UTF-8 encoding; lone surrogates become U+FFFD.
std::string Utf8Encode(std::u16string_view text);

}  // namespace orvik::platform
