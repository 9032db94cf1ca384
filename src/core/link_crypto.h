// Ciphers of the agent link: AES-256-CFB-128 envelopes, Twofish-CFB-8 envelopes, the key
// derivation from a key text, the frame test, CRC-32C and the cryptographic random generator.
//
// AES envelope: 16-byte random IV, then the CFB-128 ciphertext of the PKCS#7-padded text.
// Twofish envelope: the CFB-8 ciphertext alone (key = SHA-1 of the key text, IV derived from
// the key), exactly as long as the text. An optional 2- or 4-byte little-endian length prefix
// may be written in front of either envelope.
//
// Every routine sets up its cipher anew per call and keeps no state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions.h"

namespace orvik {

// Raised by the AES decryption routines on an envelope of bad length or padding, and by
// HashPassword on an unknown mode.
class ELinkCryptoError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

using TAesKey = std::array<std::uint8_t, 32>;
using TAesIv = std::array<std::uint8_t, 16>;

// Fills the buffer from the system's cryptographic random generator (getrandom).
void CryptoRandomBytes(void* buffer, std::size_t length);
std::string CryptoRandomText(std::size_t length);

// SHA-256 of the key text; a key text shorter than 256 bytes is first padded to 256 bytes with
// bytes equal to its length.
TAesKey DeriveAesKey(std::string_view keyText);

// prefix: 0 (none), 2 or 4 bytes of little-endian envelope length in front. An empty text gives
// an empty result (no IV, no prefix).
std::string AesCfbEncrypt(std::string_view text, std::string_view keyText, int prefix);
std::string AesCfbEncryptRawKey(std::string_view text, const TAesKey& key, int prefix);
// The same with a given IV, for known-answer tests; the agent always uses a fresh random IV.
std::string AesCfbEncryptWithIv(std::string_view text, const TAesKey& key, const TAesIv& iv,
                                int prefix);

// Plain text of an envelope. An empty envelope gives an empty text. Raises ELinkCryptoError on
// an envelope shorter than 32 bytes or not a multiple of 16, or whose last plain byte exceeds 16.
std::string AesCfbDecryptRawKey(std::string_view envelope, const TAesKey& key);
// As AesCfbDecryptRawKey under DeriveAesKey(keyText), but an empty envelope is invalid too.
std::string AesCfbDecrypt(std::string_view envelope, std::string_view keyText);
// As AesCfbDecrypt for an envelope inside a larger buffer; an empty text instead of an error.
std::string AesCfbDecryptBuffer(const char* start, std::size_t length, std::string_view keyText);

// Twofish-CFB-8. Never fails; a wrong key gives garbage of the same length.
std::string TwofishCfbEncrypt(std::string_view text, std::string_view keyText, int prefix);
std::string TwofishCfbDecrypt(std::string_view envelope, std::string_view keyText);
void TwofishCfbDecryptInPlace(std::string& text, std::string_view keyText);

// True when the buffer holds a whole frame: at least 8 bytes and at least L + 4, L being the
// first four bytes as a signed little-endian integer. A negative L never makes a complete frame
// (see IsMalformedFrame).
bool IsCompleteFrame(std::string_view buffer);
// True when the buffer's length field is negative: no number of further bytes can complete
// such a frame, so the reader should drop the connection instead of waiting.
bool IsMalformedFrame(std::string_view buffer);

// CRC-32C (Castagnoli): reflected, initial value and final XOR 0xFFFFFFFF.
std::uint32_t Crc32c(std::string_view data);

}  // namespace orvik
