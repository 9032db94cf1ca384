// libcurl is bound only as its OpenSSL build, the one that carries the certificate rule: with
// another build, or none, a request answers status 3 with the library's text (the URL test,
// which has no text line, writes it to the log), never the status of a server that is down,
// and the OpenSSL build is bound at the first request after it is there, without a restart.
// One test, so that it runs before anything else binds libcurl in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "checks/net/soap_check.h"
#include "checks/net/url_check.h"
#include "checks/net/url_requests.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "platform/curl_lib.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

// "TEST-URL2" lines for a plain GET of url, everything else off.
std::string UrlTestLines(const std::string& url) {
  return url + "\n10000\n0\n0\n0\n0\n0\n0\n\n0\n0\n0\n\n\n\n0\n0\n\n0\n0\n0\n\n0\n\n\n10752";
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(UrlLibrary, OnlyTheOpenSslBuildIsBoundAndTriedAgainUntilItIsThere) {
  test::TempDir dir("url-library");
  SetProgramFolder(dir.Path());
  ChangeAgentSettings([](TAgentSettings& s) {
    s.AccessMethod = 1;
    s.CheckInternetConnection = false;
  });
  std::atomic<int> served{0};
  test::TcpScript server([&](const std::string&) {
    ++served;
    return test::TcpScript::Answer{
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}, true};
  });
  ASSERT_NE(server.Port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/page";

  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string text;
  };
  const Case cases[] = {
      // Debian's build over GnuTLS (libcurl3-gnutls), often the only one a host has.
      {"GnuTLS build", {"libcurl-gnutls.so.4"}, "libcurl-gnutls.so.4 does not use OpenSSL"},
      {"missing",
       {"libcurl-orvik-missing.so.4"},
       "Dynamic library libcurl-orvik-missing.so.4 not found"},
      // The file is there but a library it needs is not (libcurl.so.4 without libssl.so.3):
      // the loader's text names the missing one.
      {"dependency missing",
       {ORVIK_NEEDS_GONE_STUB},
       ORVIK_NEEDS_GONE_STUB
       ": libgone_stub.so: cannot open shared object file: No such file or directory"},
  };
  // The lines of a "TEST-URL2" reply for url.
  auto urlTest = [&] {
    std::string reply;
    TTestHostRec host;
    HandleURL2(reply, UrlTestLines(url), host);
    return test::ReplyLines(reply);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SetCurlLibraryNames(c.files);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The URL test keeps its layout: status 3, the expected digest, no body, no headers.
      const auto lines = urlTest();
      ASSERT_EQ(lines.size(), 6u);
      EXPECT_EQ(lines[0], "200");
      EXPECT_EQ(lines[1], "3");
      EXPECT_EQ(lines[4], "");
      EXPECT_EQ(lines[5], "");
      // A caller with a text line of its own (the iLO checks) is handed the text.
      TUrlFlagsRec flags;
      InitUrlFlags(flags);
      std::string why, headers, body;
      flags.TrustRefusal = &why;
      uint32_t code = 0;
      EXPECT_EQ(UrlFetch(url, flags, headers, body, code), 3);
      EXPECT_EQ(why, c.text);
      // The SOAP test's fault text line carries it.
      std::string reply;
      TTestHostRec host;
      HandleSOAP(reply,
                 url + "\n\n\n0\n10000\n0\n0\n0\n0\n0\n\n\n0\n<q/>\n\n0\n0\n0\n0\n0", host);
      const auto soap = test::ReplyLines(reply);
      ASSERT_EQ(soap.size(), 7u) << reply;
      EXPECT_EQ(soap[1], "3");
      EXPECT_EQ(soap[4], c.text);
    }
    // Six failed requests, one log line.
    EXPECT_EQ(Occurrences(test::FileContents(dir.File("log.txt")), "\t" + c.text + "\r\n"), 1u)
        << test::FileContents(dir.File("log.txt"));
  }
  EXPECT_EQ(served, 0);

  // The OpenSSL build, once it can be found, serves the next request.
  platform::SetCurlLibraryNames({"libcurl.so.4"});
  const auto lines = urlTest();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[5].rfind("HTTP/1.1 200 OK%0D%0A", 0), 0u) << lines[5];
  EXPECT_EQ(served, 1);
}

}  // namespace
}  // namespace orvik
