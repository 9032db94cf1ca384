// Digests, the link's own HMAC and PBKDF2.
//
// The HMAC here always works on a 64-byte block, SHA-512 included (RFC 2104 would use 128 bytes
// for SHA-512). The server, the manager and the configuration program compute it the same way,
// so this is part of the wire format, not a choice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

enum class THashClass { Md5, Sha1, Sha256, Sha512 };

// Digest size of the class in bytes (16, 20, 32, 64).
std::size_t HashDigestSize(THashClass hash);

// The text followed by copies of `fill` up to `length` bytes; unchanged when already that long.
std::string PadText(std::string_view text, char fill, std::size_t length);

// A string as long as `a`, byte i = a[i] XOR b[i]. `b` must be at least as long as `a`; bytes of
// `a` beyond the end of a shorter `b` are copied unchanged rather than read out of bounds.
std::string XorText(std::string_view a, std::string_view b);

// Raw digest of the text's bytes.
std::string HashText(std::string_view text, THashClass hash);

// HMAC of the message under the key, with a 64-byte block whatever the hash.
std::string HmacStr(std::string_view message, std::string_view key, THashClass hash);

// 4 bytes, most significant first.
std::string Int32ToBE(std::uint32_t value);

// PBKDF2 (RFC 2898) with HmacStr (key = password) as the pseudo-random function. Fewer than one
// round counts as one; a length of 0 gives an empty result.
std::string Pbkdf2Hmac(std::string_view password, std::string_view salt, int rounds,
                       std::size_t length, THashClass hash);

}  // namespace orvik
