#include "checks/net/url_requests.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace orvik {
namespace {

TEST(WinInetErrorText, TableSystemTextsAndNumbers) {
  EXPECT_EQ(WinInetErrorText(12032), "force retry");
  EXPECT_EQ(WinInetErrorText(12152), "http invalid server response");
  EXPECT_EQ(WinInetErrorText(12171), "failed security check");
  EXPECT_EQ(WinInetErrorText(12035), "12035");  // a gap in the table
  EXPECT_EQ(WinInetErrorText(12500), "12500");
  EXPECT_EQ(WinInetErrorText(13), "Permission denied");  // the system's text below 12000
}

TEST(ParseRawHttpRequest, MethodsUrlsHeadersAndBody) {
  struct Case {
    std::string raw;
    std::string url, method, headers, body;
    bool post;
  } cases[] = {
      {"POST /api HTTP/1.1\r\nX-A: 1\r\n\r\na=1", "https://h:8443/api", "POST", "X-A: 1", "a=1",
       true},
      {"GET https://other.test/x?y=1 HTTP/1.1\r\nX-B: 2", "https://other.test/x?y=1", "GET",
       "X-B: 2", "", false},
      {"DELETE h:8443/item HTTP/1.0", "https://h:8443/item", "DELETE", "", "", false},
      // Not a method: the whole line is the URL and the headers are its next piece only.
      {"/status\r\nX-C: 3\r\nX-D: 4", "https://h:8443/status", "/STATUS", "X-C: 3", "", false},
      {"put /up HTTP/1.1\r\n\r\nbody", "https://h:8443/up", "PUT", "", "body", true},
  };
  for (const auto& c : cases) {
    std::string url;
    TUrlFlagsRec flags;
    ParseRawHttpRequest("https://h:8443", c.raw, url, flags);
    EXPECT_EQ(url, c.url) << c.raw;
    EXPECT_EQ(flags.MethodStr, c.method) << c.raw;
    EXPECT_EQ(flags.OptHeaders, c.headers) << c.raw;
    EXPECT_EQ(flags.PostData, c.body) << c.raw;
    EXPECT_EQ(flags.PostMethod, c.post) << c.raw;
    EXPECT_TRUE(flags.is302Ok && flags.IGNORE_CA_INVALID && flags.URL_FLAG_SECURE);
    EXPECT_EQ(flags.ssl_Protocols, kDefaultSslProtocols);
  }
}

std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(GunzipBody, UnpacksCutsAndRefuses) {
  std::string text(100000, 'x'), out;
  std::string packed = Gzip(text);
  ASSERT_TRUE(GunzipBody(packed, out));
  EXPECT_EQ(out, text);
  ASSERT_TRUE(GunzipBody(packed, out, 1000));  // a bomb stops at the limit
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_FALSE(GunzipBody(packed.substr(0, packed.size() / 2), out));  // cut short
  EXPECT_FALSE(GunzipBody("not gzip at all", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace orvik
