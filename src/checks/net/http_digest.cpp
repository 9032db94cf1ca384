#include "checks/net/http_digest.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cctype>
#include <cstdio>

#include "common/text.h"

namespace orvik {

namespace {

std::string Lower(std::string_view text) { return LocaleLower(text); }

std::string Hex(const uint8_t* bytes, size_t n) {
  return LocaleLower(BytesToHex(std::string_view(reinterpret_cast<const char*>(bytes), n)));
}

std::string Hash(const std::string& algorithm, const std::string& text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  if (Lower(algorithm) == "sha-256") {
    sha256_ctx ctx;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, text.size(), data);
    sha256_digest(&ctx, sizeof digest, digest);
    return Hex(digest, sizeof digest);
  }
  md5_ctx ctx;
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_init(&ctx);
  md5_update(&ctx, text.size(), data);
  md5_digest(&ctx, sizeof digest, digest);
  return Hex(digest, sizeof digest);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits "name=value, name="quoted, value"" into pairs; names in lower case.
template <class F>
void ForEachParam(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ',')) ++i;
    size_t nameStart = i;
    while (i < text.size() && text[i] != '=' && text[i] != ',' && !IsSpace(text[i])) ++i;
    std::string name = Lower(text.substr(nameStart, i - nameStart));
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') {
      if (!name.empty()) f(name, std::string());
      continue;
    }
    ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      if (i < text.size()) ++i;
    } else {
      size_t start = i;
      while (i < text.size() && text[i] != ',') ++i;
      value = std::string(text.substr(start, i - start));
      while (!value.empty() && IsSpace(value.back())) value.pop_back();
    }
    f(name, value);
  }
}

std::string Quote(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string RandomHex(size_t bytes) {
  uint8_t buf[32];
  if (bytes > sizeof buf) bytes = sizeof buf;
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buf + got, bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return Hex(buf, got);
}

}  // namespace

std::optional<TDigestChallenge> ParseDigestChallenge(std::string_view header) {
  if (auto colon = header.find(':');
      colon != std::string_view::npos &&
      Lower(header.substr(0, colon)).find("authenticate") != std::string::npos) {
    header.remove_prefix(colon + 1);
  }
  while (!header.empty() && IsSpace(header.front())) header.remove_prefix(1);
  if (header.size() < 6 || Lower(header.substr(0, 6)) != "digest") return std::nullopt;
  if (header.size() > 6 && !IsSpace(header[6])) return std::nullopt;
  header.remove_prefix(6);
  TDigestChallenge c;
  bool nonce = false;
  ForEachParam(header, [&](const std::string& name, const std::string& value) {
    if (name == "realm")
      c.Realm = value;
    else if (name == "domain")
      c.Domain = value;
    else if (name == "nonce")
      c.Nonce = value, nonce = true;
    else if (name == "opaque")
      c.Opaque = value;
    else if (name == "stale")
      c.Stale = value;
    else if (name == "algorithm")
      c.Algorithm = value;
    else if (name == "qop")
      c.Qop = value;
  });
  if (!nonce) return std::nullopt;
  return c;
}

bool DigestAlgorithmSupported(const std::string& algorithm) {
  std::string a = Lower(algorithm);
  return a == "md5" || a == "sha-256";
}

std::string DigestResponse(const TDigestChallenge& challenge, const std::string& user,
                           const std::string& password, const std::string& method,
                           const std::string& uri, const std::string& body, unsigned nonceCount,
                           std::string cnonce) {
  std::string qop;
  bool offersAuth = false, offersAuthInt = false;
  ForEachParam(challenge.Qop, [&](const std::string& name, const std::string&) {
    offersAuth |= name == "auth";
    offersAuthInt |= name == "auth-int";
  });
  if (offersAuth)
    qop = "auth";
  else if (offersAuthInt)
    qop = "auth-int";
  const std::string& alg = challenge.Algorithm;
  std::string ha1 = Hash(alg, user + ":" + challenge.Realm + ":" + password);
  std::string ha2 = qop == "auth-int" ? Hash(alg, method + ":" + uri + ":" + Hash(alg, body))
                                      : Hash(alg, method + ":" + uri);
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", nonceCount);
  std::string response;
  if (qop.empty()) {
    response = Hash(alg, ha1 + ":" + challenge.Nonce + ":" + ha2);
  } else {
    if (cnonce.empty()) cnonce = RandomHex(16);
    response =
        Hash(alg, ha1 + ":" + challenge.Nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
  }
  std::string out = "username=" + Quote(user) + ", realm=" + Quote(challenge.Realm) +
                    ", nonce=" + Quote(challenge.Nonce) + ", uri=" + Quote(uri) +
                    ", response=" + Quote(response);
  if (!challenge.Opaque.empty()) out += ", opaque=" + Quote(challenge.Opaque);
  out += ", algorithm=" + alg;
  if (!qop.empty()) out += ", qop=" + qop + ", nc=" + nc + ", cnonce=" + Quote(cnonce);
  return out;
}

}  // namespace orvik
