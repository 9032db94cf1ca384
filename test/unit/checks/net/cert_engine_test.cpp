#include "checks/net/cert_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "support/proc.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

// A user store in a private XDG_DATA_HOME with certificates made by openssl.
class CertStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("certstore");
    setenv("XDG_DATA_HOME", dir_->Path().c_str(), 1);
    store_ = CertStoreFolder("MY", false);
    std::filesystem::create_directories(store_);
    Make("a-client.pem", "/C=US/O=Example/CN=client1", "clientAuth");
    Make("b-server.pem", "/C=US/O=Example/CN=server1", "serverAuth");
    Make("c-any.pem", "/O=NoName", "");
    // PKCS#12 without a password, with client authentication.
    Make("d-p12.pem", "/CN=p12user", "clientAuth");
    Run({"openssl", "pkcs12", "-export", "-passout", "pass:", "-in", dir_->File("d-p12.pem"),
         "-out", store_ + "/d-p12.pfx"});
    std::filesystem::remove(store_ + "/d-p12.pem");
    std::ofstream(store_ + "/e-garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  }
  static void TearDownTestSuite() {
    delete dir_;
    unsetenv("XDG_DATA_HOME");
  }

  static void Run(const std::vector<std::string>& argv) {
    std::string out;
    ASSERT_EQ(test::RunProgram(argv, milliseconds(30000), &out), 0) << out;
  }
  // Certificate and key in one PEM file (in the store, or in the folder for "d-").
  static void Make(const std::string& name, const std::string& subject, const std::string& eku) {
    std::string cert = dir_->File(name + ".crt"), key = dir_->File(name + ".key");
    std::vector<std::string> argv = {
        "openssl", "req",     "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes",  "-keyout", key,     "-out",    cert, "-days",    "30",
        "-subj",   subject};
    if (!eku.empty()) argv.insert(argv.end(), {"-addext", "extendedKeyUsage=" + eku});
    Run(argv);
    std::ifstream c(cert), k(key);
    std::string both = std::string(std::istreambuf_iterator<char>(c), {}) +
                       std::string(std::istreambuf_iterator<char>(k), {});
    std::string target = name[0] == 'd' ? dir_->File(name) : store_ + "/" + name;
    std::ofstream(target) << both;
  }
  static std::string Sha1(const std::string& name) {
    std::string out;
    test::RunProgram(
        {"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", dir_->File(name + ".crt")},
        milliseconds(30000), &out);
    std::string hex = out.substr(out.find('=') + 1), bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
  }
  static std::vector<std::string> Subjects(bool clientAuthOnly) {
    uint32_t error = 99;
    std::vector<TCertListEntry> list;
    ListStoreCertificates(u"MY", error, list, false, clientAuthOnly);
    EXPECT_EQ(error, 0u);
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(WideToUtf8(e.Text));
    return out;
  }

  static test::TempDir* dir_;
  static std::string store_;
};
test::TempDir* CertStoreTest::dir_ = nullptr;
std::string CertStoreTest::store_;

TEST_F(CertStoreTest, ListsInNameOrderWithAndWithoutTheClientFilter) {
  // Unparsable files are skipped; certificates without a usage list count as client ones.
  EXPECT_EQ(Subjects(false),
            (std::vector<std::string>{"CN=client1, O=Example, C=US", "CN=server1, O=Example, C=US",
                                      "O=NoName", "CN=p12user"}));
  EXPECT_EQ(Subjects(true),
            (std::vector<std::string>{"CN=client1, O=Example, C=US", "O=NoName", "CN=p12user"}));
}

TEST_F(CertStoreTest, InfoCarriesNamesDigestAndCommonName) {
  uint32_t error = 0;
  std::vector<TCertListEntry> list;
  ASSERT_EQ(ListStoreCertificates(u"MY", error, list, false, false), 4);
  const TCertInfo& info = *list[0].Info;
  EXPECT_EQ(WideToUtf8(info.GetSubjectKey()), "client1, Example, US");
  EXPECT_EQ(WideToUtf8(info.GetIssuer()), "CN=client1, O=Example, C=US");
  EXPECT_EQ(WideToUtf8(info.GetSubjectCN()), "client1");
  EXPECT_EQ(info.GetSha1Hash(), Sha1("a-client.pem"));
  EXPECT_EQ(WideToUtf8(list[2].Info->GetSubjectCN()), "");
}

TEST_F(CertStoreTest, FindsByDigestWithTheKey) {
  uint32_t error = 0;
  auto found = FindCertificateBySha1(u"MY", Sha1("a-client.pem"), error, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(found->CertDer.empty());
  EXPECT_FALSE(found->KeyDer.empty());
  EXPECT_EQ(found->File, store_ + "/a-client.pem");

  found = FindCertificateBySha1(u"MY", std::string(20, '\x01'), error, false);
  EXPECT_FALSE(found);
  EXPECT_EQ(error, kCryptNotFound);
}

TEST_F(CertStoreTest, ReplyAndStoreErrors) {
  ChangeAgentSettings([](TAgentSettings& s) {
    s.UseLocalCertStore = false;
    s.FilterClientCertificates = true;
  });
  std::string reply = ListCertificates("");
  std::string hash = HexEscape(Sha1("a-client.pem"));
  EXPECT_EQ(reply.substr(0, 6), "200\n3\n");
  EXPECT_NE(reply.find("\nclient1, Example, US\nCN=client1, O=Example, C=US\n" + hash + "\n"),
            std::string::npos)
      << reply;

  // A missing store is empty; one that cannot be read is an error with the system's text.
  uint32_t error = 0;
  std::vector<TCertListEntry> list;
  EXPECT_EQ(ListStoreCertificates(u"NoSuchStore", error, list, false, false), 0);
  EXPECT_EQ(error, 0u);
  std::ofstream(CertStoreFolder("NotAFolder", false)) << "x";
  EXPECT_EQ(ListStoreCertificates(u"NotAFolder", error, list, false, false), 0);
  EXPECT_EQ(error, 20u);  // not a directory
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace orvik
