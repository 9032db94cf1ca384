// The URL test ("TEST-URL2"): fetches one URL and judges the answer by its status, by words or
// a word expression the page must (or must not) hold, and by a digest of the page, of its parts
// between two tags, or of the page with its frames and images. The server's editor sends the
// same request with the digest mode on to learn the digest it will store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checks/net/url_requests.h"
#include "core/handlers.h"

namespace orvik {

struct TURLParams {
  std::string URL;
  TUrlFlagsRec Flags;
  bool CRCforGUI = false;  // report the digest found instead of comparing it
  uint8_t CRCMode = 0;     // 0 none, 1 whole page, 2 parts between the tags
  std::string hash;        // the expected digest text
  uint8_t hashMode = 0;    // 0 CRC-32, 1 MD5, 2 SHA-256, 3 SHA-512
  std::string CrcStartTag, CrcEndTag;
  bool CheckFrames = false;
  bool CheckImages = false;
  std::string SearchText;
  uint8_t compareMode = 0;  // 0 must contain, 1 must not contain, 2 word expression
  bool MatchCase = false;
  bool WholeWord = false;
};

// Bytes of the body UrlTest hands back (the search and the page walk see all of it).
inline constexpr size_t kUrlTestBodyLimit = 32768;

// "TEST-URL2": 26 parameter lines; the reply "200", status, milliseconds, digest text, the
// first 2048 bytes of body and headers (CR and LF escaped).
void HandleURL2(std::string& reply, const std::string& params, TTestHostRec& host);

// Reads the 26 request lines; false when an integer line does not parse.
bool ParseUrlTestParams(const std::string& params, TURLParams& p);

// Runs the test: the status (1, 2, 3, 4, 8, or 10 for content that does not match), the digest
// text, the headers and at most kUrlTestBodyLimit bytes of the body.
uint8_t UrlTest(const TURLParams& p, std::string& digestText, std::string& headers,
                std::string& body, uint32_t& errorCode);

// Whether the page holds the search text as the plain search finds it: the page's TAB, LF and
// CR count as blanks (a text holding a line break is never found), with or without case and as
// a whole word or not. The page is searched in place: no copy of it is made.
bool PageHoldsText(std::string_view page, std::string_view text, bool matchCase, bool wholeWord);

// Whether the page text satisfies a word expression ("'a' and not 'b'"); false on any error.
// The page is searched in place, once per term.
bool EvalContentExpression(std::string_view page, const std::string& expression, bool matchCase,
                           bool wholeWord);

// The parts of a page between a start and an end tag, nested pairs balanced; false when the
// tags do not pair up. With an empty tag the part runs from the page start or to its end.
bool PartsBetweenTags(const std::string& page, const std::string& startTag,
                      const std::string& endTag, std::vector<std::string_view>& parts);

// One frame, inline frame or image a page names: its reference as written.
struct TSubResource {
  std::string Ref;
  bool Image = false;
};

// The sub-resources of a page in the order they are fetched: frames, then inline frames (with
// frames), then images (with images); none when the page is not HTML. Commented-out tags are
// skipped; an inline frame whose source is "about:blank" names its "data-lazy-src".
// The page is taken over (prepared in place), so that a large page is not copied.
std::vector<TSubResource> PageSubResources(std::string page, bool frames, bool images);

// A reference resolved against the page's URL; empty when it cannot be combined.
std::string CombineUrl(const std::string& base, const std::string& reference);

}  // namespace orvik
