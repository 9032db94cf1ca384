// The LDAP test against slapd on loopback (plain, ldaps:// and StartTLS), plus scripted servers
// that stay silent, for the time budget.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "checks/net/ldap_check.h"
#include "checks/net/tls_trust.h"
#include "core/handlers.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

test::PeerDaemon* Slapd = nullptr;
uint16_t LdapsPort = 0;
test::TempDir* Pins = nullptr;

class SlapdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LdapsPort = static_cast<uint16_t>(test::FreeLoopbackPort(SOCK_STREAM));
    slapd_ = std::make_unique<test::PeerDaemon>("slapd", SOCK_STREAM, std::to_string(LdapsPort));
    Slapd = slapd_.get();
    pins_ = std::make_unique<test::TempDir>("ldap-pins");
    Pins = pins_.get();
    SetTlsPinFile(Pins->File("tlspins.txt"));
  }
  void TearDown() override {
    SetTlsPinFile("");
    Slapd = nullptr;
    slapd_.reset();
    pins_.reset();
  }

 private:
  std::unique_ptr<test::PeerDaemon> slapd_;
  std::unique_ptr<test::TempDir> pins_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SlapdEnvironment);

const std::string kAdmin = "cn=admin,dc=test,dc=invalid";
const std::string kPassword = "ldapPass1";

struct TReply {
  std::string Code, Status, Text;
};

TReply RunLdap(const std::string& params) {
  std::string reply;
  TTestHostRec host;
  HandleLDAP(reply, params, host);
  const auto lines = test::ReplyLines(reply);
  TReply r;
  r.Code = lines[0];
  if (lines.size() > 2) {
    r.Status = lines[1];
    r.Text = lines[2];
  }
  return r;
}

std::string Params(const std::string& host, uint16_t port, const std::string& password, int sslMode,
                   const std::string& search, int timeout = 10) {
  return host + "\n" + kAdmin + "\n" + password + "\n" + std::to_string(port) + "\n" +
         std::to_string(timeout) + "\n" + std::to_string(sslMode) + "\n0\n3\n" + search;
}

std::string Search(const std::string& base, int min) {
  return "1\n" + base + "\n(objectClass=person)\n" + std::to_string(min) + "\n";
}

bool EndsWithMs(const std::string& text) {
  return text.size() > 3 && text.compare(text.size() - 3, 3, " ms") == 0;
}

TEST(LdapAgainstSlapd, BindSearchAndCounts) {
  ASSERT_TRUE(Slapd && Slapd->Started()) << "slapd did not start";
  const uint16_t plain = Slapd->Port();
  struct Case {
    const char* Name;
    uint16_t Port;
    int SslMode;
    std::string Password, Search, Status, Text;  // Text "ms": the elapsed time
  } const cases[] = {
      {"bind only", plain, 0, kPassword, "0\n", "1", "ms"},
      {"no TLS for mode 3", plain, 3, kPassword, "0\n", "1", "ms"},
      {"wrong password", plain, 0, "wrong", "0\n", "8", "Invalid credentials"},
      {"three of five", plain, 0, kPassword, Search("ou=three,dc=test,dc=invalid", 5), "10", "3"},
      {"five of five", plain, 0, kPassword, Search("ou=five,dc=test,dc=invalid", 5), "1", "5"},
      {"no minimum", plain, 0, kPassword, Search("ou=three,dc=test,dc=invalid", 0), "1", "ms"},
      {"no such base", plain, 0, kPassword, Search("ou=none,dc=test,dc=invalid", 1), "8",
       "[32] No such object"},
      {"ldaps", LdapsPort, 1, kPassword, Search("ou=five,dc=test,dc=invalid", 5), "1", "5"},
      {"StartTLS", plain, 2, kPassword, Search("dc=test,dc=invalid", 8), "1", "8"},
      {"StartTLS wrong password", plain, 2, "wrong", "0\n", "8", "Invalid credentials"},
      {"ldaps on the plain port", plain, 1, kPassword, "0\n", "2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TReply r = RunLdap(Params("127.0.0.1", c.Port, c.Password, c.SslMode, c.Search));
    EXPECT_EQ(r.Code, "200");
    EXPECT_EQ(r.Status, c.Status) << r.Text;
    if (std::string(c.Text) == "ms") {
      EXPECT_TRUE(EndsWithMs(r.Text)) << r.Text;
    } else {
      EXPECT_EQ(r.Text, c.Text);
    }
  }
}

TEST(LdapAgainstSlapd, UnreachableAndMalformed) {
  EXPECT_EQ(RunLdap(Params("nosuchhost.invalid", 389, kPassword, 0, "0\n")).Status, "4");
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  const TReply refused =
      RunLdap(Params("127.0.0.1", static_cast<uint16_t>(closed.Port()), kPassword, 0, "0\n"));
  EXPECT_EQ(refused.Status, "2");
  EXPECT_EQ(refused.Text, "");
  // A protocol version the library does not speak is refused before anything is sent.
  const TReply version =
      RunLdap("127.0.0.1\ncn=x\npw\n" + std::to_string(Slapd->Port()) + "\n5\n0\n0\n7\n0\n");
  EXPECT_EQ(version.Status, "8");
  EXPECT_EQ(version.Text.rfind("Error #-9: ", 0), 0u) << version.Text;
  for (const std::string& bad :
       {std::string("127.0.0.1\ncn=x\npw\nport\n10\n0\n0\n3\n0\n"),
        std::string("127.0.0.1\ncn=x\npw\n389\n10\n0\nflags\n3\n0\n"),
        std::string("127.0.0.1\ncn=x\npw\n389\n10\n0\n0\n3\n1\nou=a\n(cn=*)\nmany\n")}) {
    EXPECT_EQ(RunLdap(bad).Code, "501") << bad;
  }
}

TEST(LdapAgainstSlapd, ChangedCertificateStopsBeforeTheBind) {
  ASSERT_TRUE(Slapd && Slapd->Started());
  // The self-signed certificate does not verify: the first contact pins it.
  EXPECT_EQ(RunLdap(Params("127.0.0.1", LdapsPort, kPassword, 1, "0\n")).Status, "1");
  std::ifstream in(Pins->File("tlspins.txt"));
  std::string pins((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(pins.find("127.0.0.1:" + std::to_string(LdapsPort) + " "), std::string::npos);
  // Another certificate is pinned for a host name that reaches the same server.
  {
    std::ofstream pins(Pins->File("tlspins.txt"), std::ios::app);
    pins << "localhost:" << LdapsPort << " " << std::string(64, 'a') << "\n";
  }
  const TReply r = RunLdap(Params("localhost", LdapsPort, kPassword, 1, "0\n"));
  EXPECT_EQ(r.Status, "3");
  EXPECT_NE(r.Text.find("tlspins.txt"), std::string::npos) << r.Text;
}

// One time budget covers the bind and the search.
TEST(LdapBudget, SilentServersEndInTime) {
  // Never answers: no bind result, status 2 without text.
  test::TcpScript silent([](const std::string&) { return test::TcpScript::Answer{}; });
  auto start = std::chrono::steady_clock::now();
  TReply r = RunLdap(Params("127.0.0.1", silent.Port(), kPassword, 0, "0\n", 1));
  EXPECT_EQ(r.Status, "2");
  EXPECT_EQ(r.Text, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Accepts the bind, then never ends the search: status 8 with the elapsed time.
  test::TcpScript bindOnly([](const std::string&) {
    return test::TcpScript::Answer{
        {std::string("\x30\x0c\x02\x01\x01\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 14)}};
  });
  start = std::chrono::steady_clock::now();
  r = RunLdap(
      Params("127.0.0.1", bindOnly.Port(), kPassword, 0, Search("dc=test,dc=invalid", 1), 1));
  EXPECT_EQ(r.Status, "8");
  EXPECT_TRUE(EndsWithMs(r.Text)) << r.Text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // No time at all: nothing is awaited.
  r = RunLdap(Params("127.0.0.1", Slapd->Port(), kPassword, 0, "0\n", 0));
  EXPECT_EQ(r.Status, "2");
}

// A server that answers late but within the time-out is waited for. One whose answer begins late
// and then stops inside the message is waited for no longer than the time-out: the rest of its
// bind result, sent once the time-out (6 s) has passed, is never taken. Each moment is 2 s or more
// from the next one that decides (the time-out, and for the second the end of a time-out begun
// anew with the message), so that a busy machine cannot move one past another.
TEST(LdapBudget, LateAnswersKeepTheOneTimeOut) {
  const std::string bound("\x30\x0c\x02\x01\x01\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 14);
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    int DelayMs, PauseMs;
    const char* Status;
  } const cases[] = {
      {"late but whole", {bound}, 3000, 0, "1"},
      {"late, then stopped until after the time-out",
       {bound.substr(0, 5), bound.substr(5)},
       4000,
       4000,
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TcpScript server([&](const std::string&) {
      return test::TcpScript::Answer{c.Pieces, false, c.DelayMs, c.PauseMs};
    });
    const TReply r = RunLdap(Params("127.0.0.1", server.Port(), kPassword, 0, "0\n", 6));
    EXPECT_EQ(r.Status, c.Status) << r.Text;
  }
}

}  // namespace
}  // namespace orvik
