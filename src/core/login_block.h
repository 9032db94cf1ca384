// Password hashes, the authentication block, the active agent's login message and the passive
// agent's request decoders.
//
// Authentication block (integers little-endian):
//   L (4, bytes that follow) | mode (1: 3, 5, 6) | cipher (1: 18 Twofish, 19 AES)
//   | d (2) hash | [s (2) salt, modes 5 and 6] | h (2) E(password, session key)
//   | o (4) E(session key, message)
// Login message: total (4) | kind 4 (1) | n (2) agent name | authentication block (mode 5, 19).
// Passive mode-2 request: L (4) | 2 | 19 | CRC-32C (4) of the first 256 plain bytes at most
//   | AES envelope keyed by the UTF-8 form of the password.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik {

constexpr int kCipherTwofish = 18;
constexpr int kCipherAes = 19;

// 16 raw bytes, or an empty text for an empty input.
std::string Md5Digest(std::string_view text);
// 64 raw bytes.
std::string Sha512Digest(std::string_view text);

// Mode 3: MD5 of the password (salt ignored). Mode 5: SHA-512 of password + salt without its
// first 8 bytes. Mode 6: PBKDF2-HMAC-SHA-512 (5000 rounds, 64 bytes) without its first 8 bytes.
// Any other mode raises ELinkCryptoError "unknown hash mode".
std::string HashPassword(int mode, std::string_view password, std::string_view salt);

// Salt length for a password of that length and a random r in 0..7: 32 + r, one less when the
// password's length plus 32 + r would be exactly 128.
std::size_t AuthSaltLength(std::size_t passwordLength, int r);

// The authentication block. Unless `keep` is set, `sessionKey` first receives 16 new random
// bytes. The cipher byte is 18 for mode 3, otherwise 19; modes 5 and 6 carry a fresh salt.
std::string BuildAuthBlock(int mode, std::string_view password, std::string_view message,
                           std::string& sessionKey, bool keep);
// The same with a given salt (ignored in mode 3) and the session key as is; for tests.
std::string BuildAuthBlockWithSalt(int mode, std::string_view password, std::string_view message,
                                   std::string_view sessionKey, std::string_view salt);

// The login message around a mode-5 authentication block.
std::string BuildLoginMessage(std::string_view agentName, std::string_view password,
                              std::string_view initText, std::string& sessionKey, bool keep);

// Compares without an early exit, so the time taken does not tell how much of a guessed hash
// was right.
bool SameBytes(std::string_view a, std::string_view b);

// Passive agent, modes 3, 5 and 6. False (with both outputs empty) when the packet is
// malformed or the password's hash differs. A body that is not a valid AES envelope raises
// ELinkCryptoError, whose message the caller logs.
bool DecodeRequestHashed(std::string_view password, std::string_view packet,
                         std::string& sessionKey, std::string& request);

// Passive agent, mode 2. The password is in the ANSI code page; its UTF-8 form keys the body.
// False (with an empty request) when the packet is malformed, the body does not decipher or
// the CRC differs.
bool DecodeRequestMode2(std::string_view password, std::string_view packet, std::string& request);

}  // namespace orvik
