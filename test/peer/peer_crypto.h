// The test peer's own implementation of the agent link's cryptography, written apart from the
// agent's code (OpenSSL EVP for AES-256 and the digests, a Twofish of its own) so that a
// misreading of the link format cannot hide on both sides of a test.
//
// All byte strings are std::string. Keys and key texts:
//   - a key text is any byte string; KeyFromText turns it into a 32-byte AES key;
//   - the link key of the active agent's link is KeyFromText(session key);
//   - Twofish keys are always key texts (the cipher takes SHA-1 of them).
//
// What the peer plays:
//   - Vireon server / Orvik Manager of the active agent: ParseLoginMessage on the agent's first
//     bytes (checks the password hash, recovers session key and init text), then LinkCipher for
//     every frame in both directions.
//   - Vireon server of the passive agent: BuildAuthRequest (modes 3, 5, 6; cipher 18 or 19) or
//     BuildMode2Request, then ReplyCipher to open the agent's reply and to seal later frames on
//     the same connection.
//
// Errors: functions that check outside bytes return std::nullopt or a result with ok == false
// and a reason in `error`; they never throw on malformed input. Building functions throw
// std::invalid_argument on arguments the format cannot carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::peer {

// ---------------------------------------------------------------------------------------------
// Primitives

enum class Hash { Md5, Sha1, Sha256, Sha512 };

std::string Digest(Hash hash, std::string_view data);
// size bytes from OpenSSL's random generator.
std::string RandomBytes(std::size_t size);
// HMAC with a 64-byte block for every hash, SHA-512 included (the link's variant).
std::string Hmac64(Hash hash, std::string_view key, std::string_view message);
// PBKDF2 over Hmac64; rounds below 1 count as 1.
std::string Pbkdf2(Hash hash, std::string_view password, std::string_view salt, int rounds,
                   std::size_t length);
// CRC-32C (Castagnoli), reflected, initial value and final XOR 0xFFFFFFFF.
std::uint32_t Crc32c(std::string_view data);
// Windows-1252 bytes to UTF-8 (the project's own code-page table, which needs none of the C
// library's conversion modules; undefined bytes become U+0080..U+009F).
std::string AnsiToUtf8(std::string_view ansi);

// Twofish block encryption (any key of 16, 24 or 32 bytes), from the published algorithm.
std::array<std::uint8_t, 16> TwofishEncryptBlock(std::string_view key,
                                                 const std::array<std::uint8_t, 16>& block);

// ---------------------------------------------------------------------------------------------
// Envelopes

using Iv = std::array<std::uint8_t, 16>;

// SHA-256 of the key text, padded to 256 bytes with its length when shorter.
std::string KeyFromText(std::string_view keyText);

// [prefix] IV + AES-256-CFB-128 of the PKCS#7-padded text. prefix is 0, 2 or 4 bytes of
// little-endian envelope length. Empty text gives an empty result. Without an IV a random one.
std::string AesSeal(std::string_view text, std::string_view key32, int prefix,
                    std::optional<Iv> iv = std::nullopt);
// Plain text of an envelope (no prefix). nullopt, with the reason in *error, when the length is
// under 32 or not a multiple of 16, or the padding byte exceeds 16. Empty envelope: empty text.
std::optional<std::string> AesOpen(std::string_view envelope, std::string_view key32,
                                   std::string* error = nullptr);

// [prefix] Twofish-CFB-8 under SHA-1(key text) (zero-padded to 24 bytes), IV = E(0xFF x 16).
std::string TwofishSeal(std::string_view text, std::string_view keyText, int prefix);
std::string TwofishOpen(std::string_view cipher, std::string_view keyText);

// ---------------------------------------------------------------------------------------------
// Frames: 4-byte signed little-endian length L, then L bytes.

struct FrameCut {
  enum Status { kIncomplete, kComplete, kMalformed } status = kIncomplete;
  std::string body;          // the L bytes, when complete
  std::size_t consumed = 0;  // 4 + L, when complete
};
// Takes the first frame off a receive buffer. Malformed: negative L, or L above maxBody.
FrameCut CutFrame(std::string_view buffer, std::size_t maxBody = 64u << 20);

// The active agent's link after login: every frame is 4-byte length + AES envelope under
// KeyFromText(session key).
class LinkCipher {
 public:
  explicit LinkCipher(std::string_view sessionKey);
  std::string SealFrame(std::string_view text) const;
  // Opens the body of a frame (the bytes after the length).
  std::optional<std::string> Open(std::string_view envelope, std::string* error = nullptr) const;
  const std::string& Key() const { return key_; }

 private:
  std::string key_;
};

// ---------------------------------------------------------------------------------------------
// Password hashes and authentication blocks

inline constexpr int kTwofish = 18;
inline constexpr int kAes = 19;

// Mode 3: MD5 (empty for an empty password); 5: SHA-512(password + salt)[8..]; 6: PBKDF2-
// HMAC64-SHA-512(5000 rounds, 64 bytes)[8..]. std::invalid_argument for another mode.
std::string PasswordHash(int mode, std::string_view password, std::string_view salt);

struct AuthBlockSpec {
  int mode = 5;       // 3, 5 or 6 (other values are written as given, for refusal tests)
  int cipher = kAes;  // 18 or 19
  std::string password;
  std::string message;
  std::string sessionKey;              // 16 bytes; empty: a random one
  std::string salt;                    // modes 5, 6; empty: 32 random bytes
  std::optional<Iv> ivKey, ivMessage;  // AES IVs of the two enciphered fields
};
struct BuiltAuthBlock {
  std::string bytes;  // with its 4-byte length
  std::string sessionKey;
  std::string salt;
};
BuiltAuthBlock BuildAuthBlock(const AuthBlockSpec& auth);

struct ParsedAuthBlock {
  bool ok = false;
  std::string error;
  int mode = 0, cipher = 0;
  std::string hash, salt, sessionKey, message;
  std::size_t size = 0;  // bytes of the block, its length field included
};
// Parses and checks a whole block (length field first): the hash against the password, then
// deciphers the session key and the message.
ParsedAuthBlock ParseAuthBlock(std::string_view block, std::string_view password);

struct ParsedLogin {
  bool ok = false;
  std::string error;
  std::string agentName;
  ParsedAuthBlock auth;  // mode, cipher, hash, salt, session key, init text (auth.message)
};
// The agent's login message: total (4), kind 4, name (2 + n), authentication block.
ParsedLogin ParseLoginMessage(std::string_view message, std::string_view password);
// The login message as an agent sends it (for testing the server side of the peer itself).
std::string BuildLoginMessage(std::string_view agentName, const AuthBlockSpec& auth,
                              std::string* sessionKey = nullptr);

// ---------------------------------------------------------------------------------------------
// Passive agent requests and replies

// Modes 3, 5, 6: the authentication block with the request text as its message.
inline BuiltAuthBlock BuildAuthRequest(const AuthBlockSpec& auth) { return BuildAuthBlock(auth); }
// Mode 2: L, 2, 19, CRC-32C of the first 256 bytes, AES envelope keyed by UTF-8(password).
// passwordAnsi is the Windows-1252 password as the agent stores it.
std::string BuildMode2Request(std::string_view passwordAnsi, std::string_view request,
                              std::optional<Iv> iv = std::nullopt);

// Keys of the frames after a passive request: cipher 19 -> AES under KeyFromText(password)
// (the password as stored, in Windows-1252, not the session key, whatever the mode; a mode-2
// request is answered this way too: ReplyCipher(kAes, password, {})); 18 -> Twofish under the
// session key.
class ReplyCipher {
 public:
  ReplyCipher(int cipher, std::string_view passwordAnsi, std::string_view sessionKey);
  // 4-byte length + envelope.
  std::string SealFrame(std::string_view text) const;
  // Opens a frame body (after the 4-byte length).
  std::optional<std::string> Open(std::string_view body, std::string* error = nullptr) const;

 private:
  int cipher_;
  std::string password_, sessionKey_;
};

}  // namespace orvik::peer
