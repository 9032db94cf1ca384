// Run-time binding of OpenSSL: the libraries of this machine, and names that cannot be bound.
#include "platform/openssl_lib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvik::platform {
namespace {

namespace o = ossl;

class OpenSslLibTest : public ::testing::Test {
 protected:
  void SetUp() override { UnloadOpenSslLibraries(); }
  void TearDown() override {
    UnloadOpenSslLibraries();
    SetOpenSslLibNames({});
  }
};

TEST_F(OpenSslLibTest, BindsTheSystemLibrariesOnceForAllThreads) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::string err;
      if (LoadOpenSslLibraries(err) && err.empty()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_TRUE(SslLibrariesLoaded());
  EXPECT_EQ(OpenSslVersion(), 30u);
  EXPECT_NE(OpenSslCryptoHandle(), nullptr);

  // Entry points the 3 series no longer exports keep their defaults.
  EXPECT_EQ(o::SSLv2_method(), nullptr);
  EXPECT_EQ(o::SSLv23_method(), nullptr);
  EXPECT_EQ(o::SSLeay_version(0), "");
  // Those it has answer.
  EXPECT_NE(o::TLS_method(), nullptr);
  EXPECT_NE(o::EVP_get_digestbyname("MD5"), nullptr);
  EXPECT_EQ(o::ERR_get_error(), 0u);
  EXPECT_EQ(o::ERR_error_string_n(0x0A000086, 256).rfind("error:0A000086:", 0), 0u);
}

TEST_F(OpenSslLibTest, AnyWrapperLoadsTheLibrariesFirst) {
  ASSERT_FALSE(SslLibrariesLoaded());
  BIO* bio = o::BIO_new(o::BIO_s_mem());
  ASSERT_NE(bio, nullptr);
  EXPECT_TRUE(SslLibrariesLoaded());
  EXPECT_EQ(o::BIO_write(bio, "abc", 3), 3);
  char buf[4] = {};
  EXPECT_EQ(o::BIO_read(bio, buf, 3), 3);
  EXPECT_STREQ(buf, "abc");
  o::BIO_free_all(bio);
}

TEST_F(OpenSslLibTest, UnbindableNamesGiveTheLoadersTexts) {
  struct Case {
    const char* what;
    std::vector<TOpenSslLibNames> names;
    const char* text;
  } cases[] = {
      {"nothing found: the TLS library of the last series tried is named",
       {{"libcrypto-none.so.3", "libssl-none.so.3", 30},
        {"libcrypto-none.so.1.1", "libssl-none.so.1.1", 11}},
       "Cannot load libssl-none.so.1.1"},
      {"a crypto library without OpenSSL_version_num; no further series is tried",
       {{"libz.so.1", "libssl.so.3", 11}, {"libcrypto.so.3", "libssl.so.3", 30}},
       "Cannot load libz.so.1 (SSLeay_version/OpenSSL_version_num)"},
      {"the TLS library of the series is missing",
       {{"libcrypto.so.3", "libssl-none.so.3", 30}},
       "Cannot load libssl-none.so.3"},
      {"the TLS library loads but the crypto library did not",
       {{"libcrypto-none.so.3", "libssl.so.3", 30}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetOpenSslLibNames(c.names);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed attempt is repeated in full
      std::string err = "stale";
      EXPECT_FALSE(LoadOpenSslLibraries(err));
      EXPECT_EQ(err, c.text);
      EXPECT_FALSE(SslLibrariesLoaded());
      EXPECT_EQ(OpenSslCryptoHandle(), nullptr);
      EXPECT_EQ(OpenSslTlsHandle(), nullptr);
      EXPECT_EQ(OpenSslVersion(), 0u);
    }
    std::u16string wide;
    EXPECT_FALSE(LoadOpenSslLibraries(wide));
    EXPECT_EQ(wide, std::u16string(c.text, c.text + std::char_traits<char>::length(c.text)));
  }
}

TEST_F(OpenSslLibTest, WrappersWithoutLibrariesReturnTheirDefaults) {
  SetOpenSslLibNames({{"libcrypto-none.so.3", "libssl-none.so.3", 30}});
  char buf[8];
  unsigned int len = 0;
  EXPECT_EQ(o::SSL_get_error(nullptr, 0), 1);
  EXPECT_EQ(o::ERR_get_error(), 1u);
  EXPECT_EQ(o::SSL_get_verify_result(nullptr), 50);
  EXPECT_EQ(o::SSL_read(nullptr, buf, 8), -1);
  EXPECT_EQ(o::SSL_write(nullptr, buf, 8), -1);
  EXPECT_EQ(o::SSL_connect(nullptr), -1);
  EXPECT_EQ(o::SSL_accept(nullptr), -1);
  EXPECT_EQ(o::SSL_shutdown(nullptr), -1);
  EXPECT_EQ(o::SSL_ctrl(nullptr, 55, 0, nullptr), -1);
  EXPECT_EQ(o::BIO_read(nullptr, buf, 8), -2);
  EXPECT_EQ(o::BIO_write(nullptr, buf, 8), -2);
  EXPECT_EQ(o::SSL_get_version(nullptr), "");
  EXPECT_EQ(o::SSL_CIPHER_get_name(nullptr), "");
  EXPECT_EQ(o::SSLeay_version(0), "");
  EXPECT_EQ(o::X509_NAME_oneline(nullptr), "");
  EXPECT_EQ(o::ERR_error_string_n(1, 256), "");
  EXPECT_EQ(o::SSL_CTX_new(o::TLS_method()), nullptr);
  EXPECT_EQ(o::X509_digest(nullptr, nullptr, nullptr, &len), 0);
  EXPECT_EQ(o::CertNotAfterData(nullptr), "");
  o::SSL_free(nullptr);
  o::ERR_clear_error();
  SslClearThreadErrors(0);
  EXPECT_FALSE(SslLibrariesLoaded());

  // The default names bind again afterwards.
  SetOpenSslLibNames({});
  std::string err;
  EXPECT_TRUE(LoadOpenSslLibraries(err)) << err;
}

}  // namespace
}  // namespace orvik::platform
