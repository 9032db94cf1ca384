// URL, host and unit-value conversions shared by the test handlers and the expression
// evaluator: recognising and splitting URLs, the host of a path or URL, the five common HTML
// character references, and numbers that carry a unit word ("10 mb", "3 kbit/s"), a base-2
// literal ("101B") or a dotted IPv4 address. Pure functions; failure is reported through the
// result, nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

// True when the text starts with a scheme the agent fetches: "ftp://", "ftps://", "sftp://",
// "http://" or "https:/" (any case).
bool IsUrl(std::string_view text);

// Splits a URL into host, user, password, path and port. The scheme (any case) sets the port
// (ftp 21, gopher 70, http 80, https 443, sftp 22, ftps 990; 80 without a known scheme); an
// explicit ":port" after the host overrides it when it is a decimal integer. An IPv6 address in
// brackets is the host without its brackets ("http://[::1]:81/": "::1", port 81). The path is
// returned without its leading separator; the host keeps its case.
void SplitUrl(std::string_view url, std::string& host, std::string& user, std::string& password,
              std::string& path, int32_t& port);
void SplitUrl(std::u16string_view url, std::u16string& host, std::u16string& user,
              std::u16string& password, std::u16string& path, int32_t& port);

// Whether the text may stand for the host of a URL that carries credentials: a host name
// (labels of letters, digits, "-" and "_", single dots, at most 253 characters), an IPv4
// address or an IPv6 address in brackets, optionally followed by ":" and a port 1 to 65535.
// Nothing else ("/", "@", "?", "#", "%", blanks) can then change where the URL leads.
bool ValidHostText(std::string_view text);
// The error text of a host text ValidHostText refuses.
inline constexpr char kInvalidHostText[] =
    "Invalid host: a host name, an IPv4 address or an IPv6 address in brackets, with an "
    "optional port, is expected";

// The host part of a URL, without any "scheme://" that SplitUrl did not recognise.
std::string UrlHost(std::string_view url);

// The host a path or URL names: the URL's host, the "\\server" prefix of a UNC path, or
// "localhost" for a local path.
std::string HostFromPath(std::string_view path);

// True when both texts (paths, UNC prefixes or host names) name the same host, compared
// without case.
bool IsSameHost(std::string_view a, std::string_view b);

// Replaces "&lt;", "&gt;", "&quot;", "&#39;" and, last, "&amp;".
std::string HtmlUnescape(std::string_view text);
// Text for inside an XML attribute or element: "&", "<", ">", '"' and "'" as references.
std::string XmlEscape(std::string_view text);

// Factor of a lower-case unit word: 1 for "%", "ms", "v", "c", "f"; powers of 1024 for
// "kb".."tb" (also "/s" and "/sec"); bytes per second for "kbit".."tbit" and the "/min" rates;
// 1000 for "kv". 0 for an empty word, -1 for an unknown one.
double UnitMultiplier(std::u16string_view unit);

// Reads a number that may be quoted, carry a unit word after one blank, be a base-2 literal
// or, with allowIpv4, a dotted IPv4 address (its 32-bit value in host order). Decimal numbers
// use "." as the separator. False for anything else and for magnitudes above 1e36.
bool ParseValueWithUnit(std::u16string_view text, double& value, bool allowIpv4);

}  // namespace orvik
