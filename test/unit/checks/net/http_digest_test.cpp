#include "checks/net/http_digest.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

// RFC 7616, section 3.9.1: the same request answered with MD5 and with SHA-256.
TEST(HttpDigest, AnswersThePublishedExamples) {
  struct Case {
    const char* algorithm;
    const char* response;
  } cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& c : cases) {
    std::string header = std::string("WWW-Authenticate: Digest realm=\"http-auth@example.org\", ") +
                         "qop=\"auth, auth-int\", algorithm=" + c.algorithm +
                         ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", " +
                         "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
    auto challenge = ParseDigestChallenge(header);
    ASSERT_TRUE(challenge) << c.algorithm;
    EXPECT_TRUE(DigestAlgorithmSupported(challenge->Algorithm));
    std::string answer =
        DigestResponse(*challenge, "Mufasa", "Circle of Life", "GET", "/dir/index.html", "", 1,
                       "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    EXPECT_NE(answer.find(std::string("response=\"") + c.response + "\""), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("qop=auth, nc=00000001"), std::string::npos) << answer;
    EXPECT_NE(answer.find("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""),
              std::string::npos);
  }
}

TEST(HttpDigest, ReadsChallengesAndRefusesOthers) {
  auto c = ParseDigestChallenge("Digest realm=\"a, \\\"b\\\"\",nonce=n1,stale=FALSE");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Realm, "a, \"b\"");
  EXPECT_EQ(c->Nonce, "n1");
  EXPECT_EQ(c->Stale, "FALSE");
  EXPECT_EQ(c->Algorithm, "MD5");  // the default
  // Without qop the answer has no nc or cnonce (RFC 2069 form).
  std::string answer = DigestResponse(*c, "u", "p", "REGISTER", "sip:u@h", "", 1);
  EXPECT_EQ(answer.find("cnonce"), std::string::npos);

  for (const char* bad : {"", "Basic realm=\"x\"", "Digest realm=\"x\"", "Digestrealm=x",
                          "WWW-Authenticate: Digest", "Digest nonce=\"unterminated"}) {
    auto parsed = ParseDigestChallenge(bad);
    if (std::string(bad) == "Digest nonce=\"unterminated") {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->Nonce, "unterminated");
    } else {
      EXPECT_FALSE(parsed) << bad;
    }
  }
  EXPECT_FALSE(DigestAlgorithmSupported("MD5-sess"));
  EXPECT_FALSE(DigestAlgorithmSupported("SHA-512-256"));
  EXPECT_TRUE(DigestAlgorithmSupported("sha-256"));
}

}  // namespace
}  // namespace orvik
