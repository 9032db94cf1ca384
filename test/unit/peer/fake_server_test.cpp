// The fake server itself, driven by a client made of the peer's own crypto.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer/peer_crypto.h"
#include "peer/peer_server.h"

using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

struct TClient {
  int fd = -1;
  explicit TClient(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~TClient() { ::close(fd); }
  void Send(const std::string& b) {
    ASSERT_EQ(::send(fd, b.data(), b.size(), 0), (ssize_t)b.size());
  }
  // Reads until a whole frame arrived or the peer closed; empty on close.
  std::string ReadFrame() {
    std::string buf;
    char c[4096];
    for (;;) {
      FrameCut cut = CutFrame(buf);
      if (cut.status == FrameCut::kComplete) return cut.body;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) return "";
      buf.append(c, n);
    }
  }
};

}  // namespace

TEST(FakeServer, AcceptsTheRightPasswordAndDecodesFrames) {
  PeerServerOptions o;
  o.password = "pw1";
  o.agentName = "agent7";
  PeerServer peer(o);
  TClient c(peer.Port());
  AuthBlockSpec auth;
  auth.password = "pw1";
  auth.message = "orvikcInit\nhello";
  std::string key;
  c.Send(BuildLoginMessage("agent7", auth, &key));
  ASSERT_TRUE(peer.WaitAcceptedLogins(1, 10s));
  EXPECT_EQ(peer.Logins()[0].initText, "orvikcInit\nhello");
  LinkCipher cipher(key);
  auto first = cipher.Open(c.ReadFrame());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("orvikIdle\n", 0), 0u);
  // Two frames in one send are both delivered, from the same read.
  c.Send(cipher.SealFrame("one\n\r") + cipher.SealFrame("two\n\r"));
  ASSERT_TRUE(peer.WaitMessage([](const std::string& m) { return m == "two\n\r"; }, 10s));
  auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].readNo, msgs[1].readNo);
  ASSERT_TRUE(peer.Send("GetInfo\n"));
  EXPECT_EQ(cipher.Open(c.ReadFrame()).value_or(""), "GetInfo\n");
}

TEST(FakeServer, RefusesAWrongPasswordOrNameAndDropsMalformedFrames) {
  PeerServerOptions o;
  o.password = "right";
  o.agentName = "a";
  PeerServer peer(o);
  {
    TClient c(peer.Port());
    AuthBlockSpec auth;
    auth.password = "wrong";
    auth.message = "x";
    c.Send(BuildLoginMessage("a", auth));
    EXPECT_EQ(c.ReadFrame(), "");  // closed without a reply
  }
  {
    TClient c(peer.Port());
    AuthBlockSpec auth;
    auth.password = "right";
    auth.message = "x";
    c.Send(BuildLoginMessage("b", auth));
    EXPECT_EQ(c.ReadFrame(), "");
  }
  ASSERT_TRUE(peer.WaitLogins(2, 10s));
  EXPECT_EQ(peer.AcceptedLogins(), 0u);
  {
    TClient c(peer.Port());
    AuthBlockSpec auth;
    auth.password = "right";
    auth.message = "x";
    c.Send(BuildLoginMessage("a", auth));
    EXPECT_NE(c.ReadFrame(), "");
    c.Send(std::string("\xff\xff\xff\xff", 4) + std::string(16, 'x'));  // negative length
    EXPECT_EQ(c.ReadFrame(), "");
  }
  EXPECT_TRUE(peer.WaitClosed(3, 10s));
}

TEST(FakeServer, TestRequestAndResultTexts) {
  std::string req = TestRequest(0x01020304, 0x0100007F, "TEST-Ping", "a\nb");
  EXPECT_EQ(req, std::string("TESTWrap1\n\x04\x03\x02\x01\0\x7F\0\0\x01TEST-Ping\na\nb", 32));
  std::string res =
      std::string("orvikcTestResults\n\x01\0\0\0\x03\0\0\0\x09\0\0\0", 30) + "600\n\r";
  auto r = DecodeTestResult(res);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 9);
  EXPECT_EQ(r->reply, "600");
  EXPECT_FALSE(DecodeTestResult(res.substr(0, res.size() - 1)));
  EXPECT_EQ(Unescape(Escape(std::string("a\n\r\t\\\x01\xff", 7))),
            std::string("a\n\r\t\\\x01\xff", 7));
}
