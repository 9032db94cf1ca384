// Sessions, password login and channels of the SSH engine over scripted server packets, and
// the client socket's identification against scripted servers on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ssh/ssh_client.h"
#include "ssh/ssh_auth.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_session.h"
#include "ssh_fake_link.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

using test::Be32;
using test::FakeSshLink;
using test::Hex;
using test::Plain;
using test::Str;

std::string B(int v) { return std::string(1, static_cast<char>(v)); }

// The payloads of the unprotected packets in bytes.
std::vector<std::string> Payloads(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos + 5 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
    const std::uint32_t len =
        static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    const int pad = p[4];
    out.push_back(bytes.substr(pos + 5, len - 1 - static_cast<std::uint32_t>(pad)));
    pos += 4 + len;
  }
  return out;
}

// A second-protocol session past its key exchange, without protection, whose server side the
// test scripts.
class Ssh2SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::BindCryptoOrFail();
    S.Sock = &Link;
    S.KeyEx->state = TSSH2DHGSHA1KexState::KEYEX_NEWKEY_SENT;
    S.OnUserPrompt = [this](TSSHSession&, std::string& user, bool&) {
      ++UserPrompts;
      user = "mon";
    };
    S.OnPassPrompt = [this](TSSHSession&, std::string& pass, bool&) {
      ++PassPrompts;
      pass = "pw";
    };
  }
  void Server(const std::string& payload) {
    const std::string bytes = Plain(payload);
    S.InBuffer.Add(bytes.data(), static_cast<int>(bytes.size()));
    S.OnData();
  }
  std::string ErrorOf(const std::string& payload) {
    try {
      Server(payload);
    } catch (const ESSHError& e) {
      return e.what();
    }
    return "";
  }
  // Everything sent since the last call.
  std::vector<std::string> Sent() {
    auto out = Payloads(Link.Sent);
    Link.Sent.clear();
    return out;
  }
  // New keys, service accept; leaves the "none" request sent.
  void UpToUserName() {
    Server(B(21));
    Server(B(6) + Str("ssh-userauth"));
    Sent();
  }
  // Login through "none" and the channel confirmation, then the command started.
  void UpToCommand() {
    UpToUserName();
    Server(B(52));
    Server(B(91) + Be32(0) + Be32(5) + Be32(1000) + Be32(32768));
    S.ExecCMD("uptime");
    Server(B(99) + Be32(0));
    Sent();
  }
  TSSH2PASSWDAUTH& Auth() { return static_cast<TSSH2PASSWDAUTH&>(*S.Auth); }

  FakeSshLink Link;
  TSSH2Session S;
  int UserPrompts = 0, PassPrompts = 0;
};

TEST_F(Ssh2SessionTest, NoneAcceptedOpensTheChannelWithoutAPassword) {
  Server(B(21));
  EXPECT_EQ(Sent(), std::vector<std::string>{B(5) + Str("ssh-userauth")});
  Server(B(6) + Str("ssh-userauth"));
  EXPECT_EQ(Sent(),
            std::vector<std::string>{B(50) + Str("mon") + Str("ssh-connection") + Str("none")});
  Server(B(52));
  EXPECT_EQ(Sent(), std::vector<std::string>{B(90) + Str("session") + Be32(0) + Be32(0x4000) +
                                             Be32(0x4000)});
  EXPECT_FALSE(Link.LoggedIn);
  Server(B(91) + Be32(0) + Be32(5) + Be32(1000) + Be32(32768));
  EXPECT_TRUE(Link.LoggedIn);
  EXPECT_EQ(PassPrompts, 0);
  auto* main = static_cast<TSSH2Channel*>(S.MainChan);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->RemoteChannelID, 5);
  EXPECT_EQ(main->RemoteWinSize, 1000);
  // Window adjustments after the login raise the channel's remote window.
  Server(B(93) + Be32(0) + Be32(24));
  EXPECT_EQ(main->RemoteWinSize, 1024);
}

TEST_F(Ssh2SessionTest, PasswordLoginSkipsAnEarlyBannerOnly) {
  UpToUserName();
  Server(B(53) + Str("Welcome") + Str(""));
  Server(B(51) + Str("publickey,password") + B(0));
  EXPECT_EQ(Sent(), std::vector<std::string>{B(50) + Str("mon") + Str("ssh-connection") +
                                             Str("password") + B(0) + Str("pw")});
  EXPECT_EQ(Auth().state, TSSH2PASSWDAuthState::AUTH_PASS_SENT);
  // A banner after the password request is not expected.
  EXPECT_EQ(ErrorOf(B(53) + Str("late") + Str("")), "faint");
}

TEST_F(Ssh2SessionTest, LoginRefusals) {
  struct Case {
    std::vector<std::string> server;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{B(51) + Str("publickey,keyboard-interactive") + B(0)},
       "Server does not support password auth"},
      {{B(52), B(92) + Be32(0) + Be32(1) + Str("prohibited") + Str("")},
       "server refuses open channel"},
      {{B(52), B(91) + Be32(7) + Be32(5) + Be32(1000) + Be32(32768)},
       "server refuses open channel"},
      {{B(60)}, "Faint"},
  };
  for (const auto& c : cases) {
    FakeSshLink link;
    TSSH2Session s;
    s.Sock = &link;
    s.KeyEx->state = TSSH2DHGSHA1KexState::KEYEX_NEWKEY_SENT;
    s.OnUserPrompt = [](TSSHSession&, std::string& u, bool&) { u = "mon"; };
    std::string error;
    try {
      for (const std::string& p : std::vector<std::string>{B(21), B(6) + Str("ssh-userauth")}) {
        const std::string bytes = Plain(p);
        s.InBuffer.Add(bytes.data(), static_cast<int>(bytes.size()));
        s.OnData();
      }
      for (const auto& p : c.server) {
        const std::string bytes = Plain(p);
        s.InBuffer.Add(bytes.data(), static_cast<int>(bytes.size()));
        s.OnData();
      }
    } catch (const ESSHError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(link.LoggedIn);
  }
}

TEST_F(Ssh2SessionTest, RefusedCommandEndsTheRun) {
  UpToUserName();
  Server(B(52));
  Server(B(91) + Be32(0) + Be32(5) + Be32(1000) + Be32(32768));
  Sent();
  S.ExecCMD("uptime");
  EXPECT_EQ(Sent(), std::vector<std::string>{B(98) + Be32(5) + Str("exec") + B(1) + Str("uptime")});
  EXPECT_EQ(ErrorOf(B(100) + Be32(0)), "Server refuses shell request");
}

TEST_F(Ssh2SessionTest, ChannelTrafficDuringTheCommand) {
  UpToCommand();
  Server(B(80) + Str("keepalive@openssh.com") + B(1));
  EXPECT_EQ(Sent(), std::vector<std::string>{B(82)});
  Server(B(90) + Str("auth-agent@openssh.com") + Be32(9) + Be32(1000) + Be32(1000));
  EXPECT_EQ(Sent(),
            std::vector<std::string>{B(92) + Be32(9) + Be32(2) + Str("not supported") + Str("en")});
  Server(B(94) + Be32(0) + Str("out"));
  Server(B(95) + Be32(0) + Be32(1) + Str("err"));
  Server(B(95) + Be32(0) + Be32(2) + Str("zz"));  // another type: acknowledged, not kept
  EXPECT_EQ(Link.Output, "outerr");
  EXPECT_EQ(Sent(), (std::vector<std::string>{B(93) + Be32(5) + Be32(3), B(93) + Be32(5) + Be32(3),
                                              B(93) + Be32(5) + Be32(2)}));
  // Other requests neither set the exit code nor stop a later status; a refusal is sent when
  // a reply is wanted.
  Server(B(98) + Be32(0) + Str("keepalive@openssh.com") + B(1));
  EXPECT_EQ(Sent(), std::vector<std::string>{B(100) + Be32(5)});
  EXPECT_EQ(Link.ExitCode, 0);
  Server(B(98) + Be32(0) + Str("exit-status") + B(0) + Be32(3));
  EXPECT_EQ(Link.ExitCode, 3);
  Server(B(98) + Be32(0) + Str("exit-status") + B(0) + Be32(9));  // only the first counts
  EXPECT_EQ(Link.ExitCode, 3);
  Server(B(96) + Be32(0));  // end of file of the main channel: nothing to do
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(Link.Executed);
  Server(B(97) + Be32(0));
  EXPECT_TRUE(Link.Executed);
  EXPECT_EQ(Sent(), std::vector<std::string>{B(1) + Be32(11) + Str("session close")});
  EXPECT_TRUE(S.Closed);
}

TEST_F(Ssh2SessionTest, SignalsUnknownChannelsAndCloses) {
  UpToCommand();
  Server(B(98) + Be32(0) + Str("exit-signal") + B(0) + Str("TERM") + B(0) + Str("") + Str(""));
  EXPECT_EQ(Link.ExitCode, -1);
  // A close for a channel that does not exist still ends the command.
  Server(B(97) + Be32(77));
  EXPECT_TRUE(Link.Executed);
  EXPECT_FALSE(S.Closed);
  // A request on an unknown channel ends the session.
  Server(B(98) + Be32(77) + Str("exit-status") + B(0) + Be32(1));
  EXPECT_TRUE(S.Closed);
  EXPECT_EQ(Sent().back(), B(1) + Be32(11) + Str("faint"));
}

// --- the client socket's identification ------------------------------------------------------

// A server on loopback that sends its script once a client connects, then reads until the
// client leaves, or closes after the client's first bytes when closeAfter is set.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string script, bool closeAfter = false)
      : script_(std::move(script)), closeAfter_(closeAfter) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ::send(c, script_.data(), script_.size(), MSG_NOSIGNAL);
      char buf[4096];
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Closing after the client's line leaves nothing unread, so the client sees a clean end.
      while (::recv(c, buf, sizeof buf, 0) > 0 && !closeAfter_) {
      }
      ::close(c);
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::string script_;
  bool closeAfter_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string LoginError(const std::string& script, bool closeAfter = false) {
  ScriptedServer server(script, closeAfter);
  TZtSSHSock sock("127.0.0.1", server.Port());
  sock.sshuser = "mon";
  sock.sshpass = "pw";
  sock.SetConnectionTimeout(5000);
  try {
    sock.Login();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SshIdentificationTest, ProtocolFromTheServersLine) {
  const std::vector<std::pair<std::string, int>> cases = {{"SSH-2.0-OpenSSH_8.9p1", 2},
                                                          {"SSH-1.99-OpenSSH_3.9p1", 2},
                                                          {"SSH-1.99-Cisco-1.25", 2},
                                                          {"SSH-1.5-OpenSSH_2.5.2", 1},
                                                          {"SSH-1.5-", 1},
                                                          {"SSH-3.0-x", -1},
                                                          {"ssh-2.0-x", -1},
                                                          {"Welcome SSH-2.0", -1}};
  for (const auto& [line, version] : cases) EXPECT_EQ(ParseProtocolVersion(line), version) << line;
}

TEST(SshIdentificationTest, LinesBeforeTheIdentificationAndBytesAfterIt) {
  test::BindCryptoOrFail();
  const std::string curveOnly =
      Plain(B(20) + std::string(16, 'c') + Str("curve25519-sha256") + Str("ssh-ed25519") +
            Str("aes128-ctr") + Str("aes128-ctr") + Str("hmac-sha1") + Str("hmac-sha1") +
            Str("none") + Str("none") + Str("") + Str("") + B(0) + Be32(0));
  const std::string kexError = "Protocol error. Key exchange not supported (curve25519-sha256)";
  // The offer arrives in the same chunk as the line: it must reach the packet reader.
  EXPECT_EQ(LoginError("SSH-2.0-Scripted\r\n" + curveOnly), kexError);
  // Any other first line is answered at once (the server keeps the connection open).
  EXPECT_EQ(LoginError("Welcome\r\nto the host\r\nSSH-2.0-Scripted\r\n" + curveOnly),
            "SSH Protocol version is not supported. Welcome");
  EXPECT_EQ(LoginError("220 mail.example.org ESMTP ready\r\n"),
            "SSH Protocol version is not supported. 220 mail.example.org ESMTP ready");
  EXPECT_EQ(LoginError("SSH-1.99-Scripted\r\n" + curveOnly), kexError);
  // The older protocol: a success message where the public key belongs.
  EXPECT_EQ(LoginError("SSH-1.5-Scripted\n" + test::Plain1(B(14))),
            "Protocol error. First packet is not public key");
  EXPECT_EQ(LoginError("SSH-3.0-Scripted\r\n"),
            "SSH Protocol version is not supported. SSH-3.0-Scripted");
  std::string noise;
  for (int i = 0; i < 60; ++i) noise += "noise " + std::to_string(i) + "\r\n";
  EXPECT_EQ(LoginError(noise), "SSH Protocol version is not supported. noise 0");
  // A server that closes after its line ends after repeated empty receives.
  EXPECT_EQ(LoginError("SSH-2.0-Scripted\r\n", true),
            "Protocol error. Communication failed. Probably firewall issue.");
}

// A connection that breaks while packets are processed (the client's answer to the server's
// offer cannot be sent) is a protocol error carrying the socket's text. The server resets the
// connection right after its offer; the client's answer is two packets with a log line between
// them, where the test waits until the reset has reached the client's socket, so that the second
// packet cannot be sent however the two sides were scheduled.
TEST(SshIdentificationTest, SocketErrorWhileProcessingIsAProtocolError) {
  test::BindCryptoOrFail();
  const std::string offer =
      Plain(B(20) + std::string(16, 'c') + Str("diffie-hellman-group1-sha1") + Str("ssh-dss") +
            Str("3des-cbc") + Str("3des-cbc") + Str("hmac-sha1") + Str("hmac-sha1") + Str("none") +
            Str("none") + Str("") + Str("") + B(0) + Be32(0));
  test::LoopbackListener listener;
  std::thread server([&] {
    const int c = listener.Accept(10000);
    if (c < 0) return;
    const std::string line = "SSH-2.0-Scripted\r\n";
    ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
    // After the client's line: the offer, then a reset.
    std::string got;
    char ch;
    while (got.find('\n') == std::string::npos && test::ReadableWithin(c, 10000) &&
           ::recv(c, &ch, 1, 0) == 1)
      got += ch;
    ::send(c, offer.data(), offer.size(), MSG_NOSIGNAL);
    linger hard{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(c);
  });
  TZtSSHSock sock("127.0.0.1", listener.Port());
  sock.sshuser = "mon";
  sock.sshpass = "pw";
  sock.SetConnectionTimeout(5000);
  sock.onLog = [&](const std::string& line) {
    if (line.rfind("Server encryption method", 0) != 0) return;
    pollfd p{sock.Socket(), POLLOUT, 0};
    test::WaitUntil([&] { return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0; },
                    std::chrono::milliseconds(10000));
  };
  std::string error;
  try {
    sock.Login();
  } catch (const std::exception& e) {
    error = e.what();
  }
  server.join();
  EXPECT_EQ(error.rfind("Protocol error. ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Protocol error. ").size()) << error;
}

}  // namespace
}  // namespace orvik
