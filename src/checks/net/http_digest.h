// Digest access authentication (RFC 7616) with MD5 and SHA-256: the challenge of a
// "WWW-Authenticate: Digest ..." header and the answer for an "Authorization: Digest " header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik {

struct TDigestChallenge {
  std::string Realm, Domain, Nonce, Opaque, Stale, Qop;
  std::string Algorithm = "MD5";
};

// Reads the parameters of a challenge: the header value with or without the header name and
// the "Digest" scheme word before them. Quoted values may hold escaped characters and commas.
// None when the text is not a Digest challenge or has no nonce.
std::optional<TDigestChallenge> ParseDigestChallenge(std::string_view header);

// The hash names this client answers ("MD5", "SHA-256"; case as the challenge writes it does
// not matter).
bool DigestAlgorithmSupported(const std::string& algorithm);

// The text after "Digest " of an answer: username, realm, nonce, uri, response, opaque,
// algorithm, qop, nc and cnonce. qop "auth" is chosen when offered, else "auth-int" (over
// body), else none. cnonce empty: a random one.
std::string DigestResponse(const TDigestChallenge& challenge, const std::string& user,
                           const std::string& password, const std::string& method,
                           const std::string& uri, const std::string& body, unsigned nonceCount,
                           std::string cnonce = {});

}  // namespace orvik
