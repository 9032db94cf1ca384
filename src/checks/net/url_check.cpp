#include "checks/net/url_check.h"

#include <curl/curl.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include "checks/net/net_util.h"
#include "common/expressions.h"
#include "common/server_vocabulary.h"
#include "common/text.h"
#include "common/url_text.h"
#include "core/request_text.h"
#include "platform/curl_lib.h"

namespace orvik {

using namespace platform::curl_lib;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kIdleLimitMs = 900000;
// Only this much of a long page is prepared to decide whether it is HTML at all.
constexpr size_t kHtmlProbeBytes = 50000;
constexpr size_t kMaxCombinedUrl = 2048;
// Frames of frames are followed this deep; a deeper chain fails like a missing frame, so that
// a server cannot drive the walk into unbounded recursion.
constexpr int kMaxFrameDepth = 32;

bool IsWebUrl(std::string_view url) {
  std::string lower = LocaleLower(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// Comments blanked out and TAB, LF and CR turned into blanks, in place; the length stays.
void PreparePageInPlace(std::string& s) {
  size_t pos = 0;
  for (;;) {
    size_t open = s.find("<!--", pos);
    if (open == std::string::npos) break;
    size_t close = s.find("-->", open + 4);
    if (close == std::string::npos) break;
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(open),
              s.begin() + static_cast<std::ptrdiff_t>(close + 3), ' ');
    pos = close + 3;
  }
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
}

// The first occurrence of a lower-case name at or after from, the text lower-cased by the
// locale as it is read (no lower-cased copy of a page is made); npos when none.
size_t FindLowered(std::string_view text, std::string_view name, size_t from) {
  if (name.empty() || text.size() < name.size()) return std::string_view::npos;
  for (size_t i = from; i + name.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < name.size() && LocaleLower(text[i + k]) == name[k]) ++k;
    if (k == name.size()) return i;
  }
  return std::string_view::npos;
}

// The value of an attribute in a tag's attribute text: after the name (found without regard to
// case), blanks and "=" are skipped; a quoted value runs to its matching quote, an unquoted one
// to the next blank. Nothing when the name is missing or a quote is not closed.
std::optional<std::string_view> AttributeValue(std::string_view attrs, std::string_view name) {
  size_t at = FindLowered(attrs, name, 0);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + name.size();
  while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '=')) ++i;
  if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
    size_t end = attrs.find(attrs[i], i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return attrs.substr(i + 1, end - i - 1);
  }
  size_t end = attrs.find(' ', i);
  return attrs.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
}

void CollectTags(std::string_view page, std::string_view tag, bool image,
                 std::vector<TSubResource>& out) {
  size_t pos = 0;
  for (;;) {
    size_t at = FindLowered(page, tag, pos);
    if (at == std::string_view::npos) return;
    size_t attrStart = at + tag.size();
    size_t gt = page.find('>', attrStart);
    if (gt == std::string_view::npos) return;
    pos = attrStart;
    std::string_view attrs = page.substr(attrStart, gt - attrStart);
    auto value = AttributeValue(attrs, "src");
    if (!value) continue;
    // Pages that load their frames late park the real source in "data-lazy-src".
    if (*value == "about:blank") {
      value = AttributeValue(attrs, "data-lazy-src");
      if (!value) continue;
    }
    // A reference this long cannot make a URL that is fetched; it is not kept.
    if (value->size() > kMaxCombinedUrl) continue;
    out.push_back({std::string(*value), image});
  }
}

// The host and port of a URL, for telling the page's own host from others.
std::string HostKey(const std::string& url) {
  std::string host, user, password, path;
  int32_t port = 0;
  SplitUrl(url, host, user, password, path, port);
  return LocaleLower(host) + ":" + std::to_string(port);
}

// What a request to another host keeps of the page's settings: time, certificate rules, user
// agent and protocols; never its method, body, headers, credentials or client certificate.
TUrlFlagsRec PlainGetFlags(const TUrlFlagsRec& page) {
  TUrlFlagsRec f;
  f.Timeout = page.Timeout;
  f.is302Ok = page.is302Ok;
  f.IGNORE_CA_INVALID = page.IGNORE_CA_INVALID;
  f.IGNORE_CERT_CN_INVALID = page.IGNORE_CERT_CN_INVALID;
  f.IGNORE_CERT_DATE_INVALID = page.IGNORE_CERT_DATE_INVALID;
  f.AgentName = page.AgentName;
  f.ssl_Protocols = page.ssl_Protocols;
  return f;
}

// Walks a page with its frames and images, feeding the digest, within the test's time.
class TPageWalker {
 public:
  TPageWalker(TBodyDigest* digest, int32_t timeout)
      : FDigest(digest), FLimitMs(timeout > 0 ? timeout : kIdleLimitMs) {}

  bool Check(const TURLParams& p, std::string text, int depth) {
    std::string key = LocaleLower(p.URL);
    if (std::find(FVisited.begin(), FVisited.end(), key) != FVisited.end()) return true;
    if (text.empty()) {
      int64_t left = FLimitMs - Elapsed();
      if (left <= 0) return false;
      TUrlFlagsRec flags = p.Flags;
      flags.Timeout = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
      std::string headers;
      uint32_t error = 0;
      if (UrlRequest(p.URL, umBody, flags, headers, text, error) != hsAlive) return false;
      FVisited.push_back(key);
    }
    if (!text.empty() && FDigest) {
      if (p.CRCMode == 2 && (!p.CrcStartTag.empty() || !p.CrcEndTag.empty())) {
        std::vector<std::string_view> parts;
        if (!PartsBetweenTags(text, p.CrcStartTag, p.CrcEndTag, parts)) return false;
        for (auto part : parts) FDigest->Update(part);
      } else {
        FDigest->Update(text);
      }
    }
    if (!p.CheckFrames && !p.CheckImages) return true;
    std::string ownHost = HostKey(p.URL);
    for (const auto& sub : PageSubResources(std::move(text), p.CheckFrames, p.CheckImages)) {
      std::string url = CombineUrl(p.URL, sub.Ref);
      if (url.empty() || !IsWebUrl(url)) continue;
      if (depth >= kMaxFrameDepth) return false;
      TURLParams q = p;
      q.URL = url;
      if (sub.Image) q.CheckFrames = q.CheckImages = false;
      if (HostKey(url) != ownHost) q.Flags = PlainGetFlags(p.Flags);
      if (!Check(q, std::string(), depth + 1)) return false;
    }
    return true;
  }

 private:
  int64_t Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - FStart).count();
  }

  TBodyDigest* FDigest;
  int64_t FLimitMs;
  Clock::time_point FStart = Clock::now();
  std::vector<std::string> FVisited;
};

// Occurrences of a tag from a start position, counted as the end of the window grows.
struct TTagCounter {
  TTagCounter(std::string_view text, std::string_view tag, size_t from)
      : Text(text), Tag(tag), Pos(from) {}
  void CountUpTo(size_t end) {
    for (;;) {
      size_t at = Text.substr(0, end).find(Tag, Pos);
      if (at == std::string_view::npos) {
        // Nothing starting before end - size + 1 can still match: scan on from there.
        if (end >= Tag.size() && end - Tag.size() + 1 > Pos) Pos = end - Tag.size() + 1;
        return;
      }
      ++Count;
      Pos = at + Tag.size();
    }
  }
  std::string_view Text, Tag;
  size_t Pos;
  int64_t Count = 0;
};

// How the search sees each byte of the page: the UTF-16 character it stands for in the ANSI
// code page, lower-cased for a search without case, and TAB, LF and CR as a blank where the
// page's line breaks are blanked; and whether that character is a letter or digit. With one
// character per byte, comparing these keys finds exactly what a search in the widened page
// would, without widening or copying the page.
struct TPageKeys {
  char16_t Key[256];
  bool Alnum[256];
};

const TPageKeys& PageKeys(bool matchCase, bool blankBreaks) {
  static const auto make = [](bool caseSensitive, bool blanks) {
    TPageKeys k{};
    std::string all(256, '\0');
    for (int b = 0; b < 256; ++b) all[static_cast<size_t>(b)] = static_cast<char>(b);
    const std::u16string wide = AnsiToWide(all);
    for (size_t b = 0; b < 256; ++b) {
      char16_t ch = b < wide.size() ? wide[b] : u'?';
      if (blanks && (b == '\t' || b == '\n' || b == '\r')) ch = u' ';
      if (!caseSensitive) ch = LocaleLower(ch);
      k.Key[b] = ch;
      k.Alnum[b] = IsLocaleAlnum(ch);
    }
    return k;
  };
  static const TPageKeys tables[4] = {make(false, false), make(false, true), make(true, false),
                                      make(true, true)};
  return tables[(matchCase ? 2 : 0) + (blankBreaks ? 1 : 0)];
}

// The first occurrence of a UTF-16 text in an 8-bit page, with PosWord's rules (case, whole
// words), searched in place by Horspool's method on the byte keys; 0-based, or npos.
class TPageSearch {
 public:
  TPageSearch(std::u16string_view text, bool matchCase, bool wholeWord, bool blankBreaks)
      : FKeys(PageKeys(matchCase, blankBreaks)), FWholeWord(wholeWord) {
    FNeedle.reserve(text.size());
    for (char16_t ch : text) FNeedle.push_back(matchCase ? ch : LocaleLower(ch));
    const size_t m = FNeedle.size();
    if (m == 0) return;
    // The shift of the window: how far from the needle's end the key of the byte under the
    // window's last position last occurs before that end (the needle's length when it does not).
    std::unordered_map<char16_t, size_t> lastBeforeEnd;
    for (size_t k = 0; k + 1 < m; ++k) lastBeforeEnd[FNeedle[k]] = k;
    for (size_t b = 0; b < 256; ++b) {
      auto it = lastBeforeEnd.find(FKeys.Key[b]);
      FShift[b] = it == lastBeforeEnd.end() ? m : m - 1 - it->second;
      // One look-up on the common path: 0 when the byte matches the needle's last character.
      FSkip[b] = FKeys.Key[b] == FNeedle[m - 1] ? 0 : FShift[b];
      if (FKeys.Key[b] == FNeedle[0]) FFirstBytes.push_back(static_cast<unsigned char>(b));
      if (FKeys.Key[b] == FNeedle[m - 1]) FLastBytes.push_back(static_cast<unsigned char>(b));
    }
  }

  size_t Find(std::string_view page) const {
    const size_t m = FNeedle.size(), n = page.size();
    if (m == 0 || m > n) return std::string_view::npos;
    const auto* s = reinterpret_cast<const unsigned char*>(page.data());
    size_t i = 0;
#ifdef __SSE2__
    // Sixteen window positions at a time: those whose first and last bytes both fit are
    // candidates, checked in page order. Each end takes at most a few byte values (a letter in
    // both cases, the blanks), else the shift search below does the work.
    constexpr size_t kMaxEndBytes = 4;
    if (FFirstBytes.empty() || FLastBytes.empty()) return std::string_view::npos;
    if (FFirstBytes.size() <= kMaxEndBytes && FLastBytes.size() <= kMaxEndBytes) {
      auto anyOf = [](__m128i block, const std::vector<unsigned char>& bytes) {
        __m128i hit = _mm_setzero_si128();
        for (unsigned char b : bytes) {
          hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(b))));
        }
        return hit;
      };
      for (; i + m - 1 + 16 <= n; i += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(anyOf(first, FFirstBytes), anyOf(last, FLastBytes))));
        while (mask != 0) {
          const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
          if (Matches(s + at) && WholeWordAt(s, n, at)) return at;
          mask &= mask - 1;
        }
      }
    }
#endif
    while (i <= n - m) {
      const unsigned char tail = s[i + m - 1];
      const size_t skip = FSkip[tail];
      if (skip != 0) {
        i += skip;
        continue;
      }
      if (Matches(s + i) && WholeWordAt(s, n, i)) return i;
      i += FShift[tail];
    }
    return std::string_view::npos;
  }

 private:
  bool Matches(const unsigned char* at) const {
    for (size_t k = 0; k + 1 < FNeedle.size(); ++k) {
      if (FKeys.Key[at[k]] != FNeedle[k]) return false;
    }
    return true;
  }
  bool WholeWordAt(const unsigned char* s, size_t n, size_t i) const {
    if (!FWholeWord) return true;
    const size_t end = i + FNeedle.size();
    return !(i > 0 && FKeys.Alnum[s[i - 1]]) && !(end < n && FKeys.Alnum[s[end]]);
  }

  const TPageKeys& FKeys;
  bool FWholeWord;
  std::u16string FNeedle;
  size_t FShift[256] = {};
  size_t FSkip[256] = {};
  // The byte values whose key is the needle's first and last character.
  std::vector<unsigned char> FFirstBytes, FLastBytes;
};

}  // namespace

bool PageHoldsText(std::string_view page, std::string_view text, bool matchCase, bool wholeWord) {
  return TPageSearch(AnsiToWide(text), matchCase, wholeWord, true).Find(page) !=
         std::string_view::npos;
}

bool EvalContentExpression(std::string_view page, const std::string& expression, bool matchCase,
                           bool wholeWord) {
  TRpnList rpn;
  try {
    InfixToRpn(AnsiToWide(expression), &rpn, ConditionPriorities);
  } catch (const std::exception&) {
    return false;
  }
  int position = 0;
  return EvalTermRpn(
      rpn,
      [&](std::u16string_view term) {
        const size_t at = TPageSearch(term, matchCase, wholeWord, false).Find(page);
        return at == std::string_view::npos
                   ? 0
                   : static_cast<int>(std::min<size_t>(at, INT32_MAX - 1)) + 1;
      },
      position);
}

bool PartsBetweenTags(const std::string& page, const std::string& startTag,
                      const std::string& endTag, std::vector<std::string_view>& parts) {
  parts.clear();
  std::string_view text(page);
  size_t a = 0;
  for (;;) {
    size_t p1 = startTag.empty() ? a : text.find(startTag, a);
    if (p1 == std::string_view::npos || p1 > text.size()) return true;
    size_t partEnd = text.size();
    if (!endTag.empty()) {
      size_t p2 = text.find(endTag, p1 + startTag.size());
      if (p2 == std::string_view::npos) return true;
      partEnd = p2 + endTag.size();
    }
    if (!startTag.empty() && !endTag.empty()) {
      // Nested pairs: the part runs through the end tag that closes its start tag. Both tags
      // are counted left to right without overlap, each scan going on where it stopped, so
      // a deeply nested page costs one pass.
      TTagCounter starts(text, startTag, p1), ends(text, endTag, p1);
      starts.CountUpTo(partEnd);
      ends.CountUpTo(partEnd);
      while (ends.Count < starts.Count) {
        size_t next = text.find(endTag, partEnd);
        if (next == std::string_view::npos) return false;
        partEnd = next + endTag.size();
        starts.CountUpTo(partEnd);
        ends.CountUpTo(partEnd);
      }
      if (ends.Count > starts.Count) return false;
    }
    parts.push_back(text.substr(p1, partEnd - p1));
    if (startTag.empty() || endTag.empty()) return true;
    a = partEnd;
  }
}

std::vector<TSubResource> PageSubResources(std::string page, bool frames, bool images) {
  std::vector<TSubResource> out;
  // Only the first 50,000 bytes decide whether a page is HTML at all.
  std::string probe = page.substr(0, kHtmlProbeBytes);
  PreparePageInPlace(probe);
  probe = LocaleLower(probe);
  if (probe.substr(0, 250).find("<!doctype ") == std::string::npos &&
      probe.find("<html") == std::string::npos) {
    return out;
  }
  // The page itself is prepared: the caller hands it over, so no copy of it is made.
  PreparePageInPlace(page);
  if (frames) {
    CollectTags(page, "<frame ", false, out);
    CollectTags(page, "<iframe ", false, out);
  }
  if (images) CollectTags(page, "<img ", true, out);
  return out;
}

std::string CombineUrl(const std::string& base, const std::string& reference) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return {};
  // Blanks in a reference are sent encoded, as a browser does.
  std::string ref;
  for (char c : reference) ref += c == ' ' ? std::string("%20") : std::string(1, c);
  unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), flags) != CURLUE_OK) {
    return {};
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return {};
  std::string result(out);
  curl_free(out);
  return result.size() > kMaxCombinedUrl ? std::string() : result;
}

bool ParseUrlTestParams(const std::string& params, TURLParams& p) {
  auto line = [&](int n) { return GetLineN(params, n, true); };
  auto flag = [&](int n) { return FlagToBool(line(n)); };
  int32_t timeout = 0, crcMode = 0, hashMode = 0, compareMode = 0;
  int64_t protocols = 0;
  if (!IntField(line(2), timeout) || !IntField(line(11), crcMode) ||
      !IntField(line(12), hashMode) || !IntField(line(19), compareMode) ||
      !StrToIntStrict(line(26), protocols)) {
    return false;
  }
  p = TURLParams();
  p.URL = line(1);
  p.Flags.Timeout = timeout;
  p.Flags.is302Ok = flag(3);
  p.Flags.PassiveMode = flag(4);
  p.Flags.IGNORE_CA_INVALID = flag(5);
  p.Flags.IGNORE_CERT_CN_INVALID = flag(6);
  p.Flags.IGNORE_CERT_DATE_INVALID = flag(7);
  p.Flags.URL_FLAG_SECURE = flag(8);
  p.Flags.AgentName = line(9);
  p.CRCforGUI = flag(10);
  p.CRCMode = static_cast<uint8_t>(crcMode);
  p.hashMode = static_cast<uint8_t>(hashMode);
  p.hash = line(13);
  p.CrcStartTag = UnescapeCRLF(line(14));
  p.CrcEndTag = UnescapeCRLF(line(15));
  p.CheckFrames = flag(16);
  p.CheckImages = flag(17);
  p.SearchText = UnescapeCRLF(line(18));
  p.compareMode = static_cast<uint8_t>(compareMode);
  p.MatchCase = flag(20);
  p.WholeWord = flag(21);
  p.Flags.OptHeaders = UnescapeCRLF(line(22));
  p.Flags.PostMethod = flag(23);
  p.Flags.PostData = UnescapeCRLF(line(24));
  p.Flags.CertHash = HexUnescape(line(25));
  p.Flags.ssl_Protocols = static_cast<uint32_t>(protocols);
  return true;
}

uint8_t UrlTest(const TURLParams& p, std::string& digestText, std::string& headers,
                std::string& body, uint32_t& errorCode) {
  digestText = p.hash;
  body.clear();
  bool wholeBody = p.CRCMode == 2 || !p.SearchText.empty() || p.CheckFrames || p.CheckImages;
  uint8_t mode = umHeaders;
  if (wholeBody) {
    mode = umBody;
  } else if (p.CRCMode == 1) {
    mode = static_cast<uint8_t>(p.hashMode + 2);  // hashed while the body streams in
  }
  // A large page keeps its slot until the search and the walk are done with it.
  TLargeBodyScope keepPage;
  std::string answer;
  uint8_t status = UrlRequest(p.URL, mode, p.Flags, headers, answer, errorCode);
  if (status == hsAlive) body = answer.substr(0, kUrlTestBodyLimit);

  if (status == hsAlive && !p.SearchText.empty()) {
    if (p.compareMode == 2) {
      if (!EvalContentExpression(answer, p.SearchText, p.MatchCase, p.WholeWord)) {
        status = hsBadContents;
      }
    } else {
      // Line breaks of the page count as blanks, so a search text holding one never matches.
      bool hit = PageHoldsText(answer, p.SearchText, p.MatchCase, p.WholeWord);
      if (p.compareMode == 0 ? !hit : hit) status = hsBadContents;
    }
  }

  std::string computed;
  if (status == hsAlive || status == hsBadContents) {
    if (mode >= umCrc32) {
      computed = answer;
    } else if (p.CheckFrames || p.CheckImages || p.CRCMode != 0) {
      try {
        std::unique_ptr<TBodyDigest> digest;
        if (p.CRCMode != 0) digest = std::make_unique<TBodyDigest>(p.hashMode + 2);
        TPageWalker walker(digest.get(), p.Flags.Timeout);
        // The walker takes the page over: a second copy of a large page is never held.
        if (!walker.Check(p, std::move(answer), 0)) status = hsBadContents;
        if (digest) computed = digest->Text();
      } catch (const std::exception&) {
        status = hsUnknown;
      }
    }
  }

  if (p.CRCforGUI) {
    if ((p.CRCMode != 0 && status == hsAlive) || status == hsBadContents) digestText = computed;
  } else if (status == hsAlive && p.CRCMode != 0) {
    if (computed != p.hash) status = hsBadContents;
    digestText = computed;
  }
  return status;
}

void HandleURL2(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("URL")) {
    reply = kNotAllowedReply;
    return;
  }
  TURLParams p;
  if (!ParseUrlTestParams(params, p)) {
    reply = kWrongParamReply;
    return;
  }
  std::string digestText, headers, body;
  uint32_t errorCode = 0;
  TElapsed elapsed;
  uint8_t status = UrlTest(p, digestText, headers, body, errorCode);
  int64_t ms = elapsed.Ms();
  reply = "200\n" + std::to_string(status) + "\n" + std::to_string(ms) + "\n" + digestText + "\n" +
          EscapeCRLF(std::string_view(body).substr(0, 2048)) + "\n" +
          EscapeCRLF(std::string_view(headers).substr(0, 2048));
  SetTestHost(host, UrlHost(p.URL),
              status == hsAlive || status == hsOk || status == hsBad || status == hsBadContents);
}

}  // namespace orvik
