// The SSH runner and the engine's key exchange against OpenSSH on loopback: a stock server for
// the libssh2 client, a server with the old algorithms added for the own engine.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/sync_socket.h"
#include "ssh/ssh_auth.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_known_hosts.h"
#include "ssh/ssh_session.h"
#include "ssh_fake_link.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// One sshd of each kind per test program, started when first needed.
class SshPeers : public ::testing::Environment {
 public:
  static test::PeerDaemon& Stock() { return Get(stock_, ""); }
  static test::PeerDaemon& Legacy() { return Get(legacy_, "legacy"); }
  static std::string User(test::PeerDaemon& d) { return FirstLine(ReadFile(d.Dir() + "/user")); }
  static std::string Password(test::PeerDaemon& d) {
    return FirstLine(ReadFile(d.Dir() + "/password"));
  }
  static std::string Log(test::PeerDaemon& d) { return ReadFile(d.Dir() + "/sshd.log"); }
  // How many password logins (accepted or failed) the server has logged.
  static std::size_t PasswordLines(test::PeerDaemon& d) {
    const std::string log = Log(d);
    std::size_t n = 0;
    for (std::size_t p = 0; (p = log.find("password for", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  void TearDown() override {
    stock_.reset();
    legacy_.reset();
  }

 private:
  static test::PeerDaemon& Get(std::unique_ptr<test::PeerDaemon>& slot, const std::string& arg) {
    if (!slot) slot = std::make_unique<test::PeerDaemon>("sshd", SOCK_STREAM, arg);
    return *slot;
  }
  static inline std::unique_ptr<test::PeerDaemon> stock_, legacy_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SshPeers);

class SshPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::BindCryptoOrFail();
    SetSshKnownHostsFile(FDir.File("known_hosts"));
  }
  void TearDown() override { SetSshKnownHostsFile(""); }

  struct Run {
    bool ok;
    int code;
    std::string output, error;
  };
  Run RunOn(test::PeerDaemon& d, const std::string& command, int engine,
            const std::string& user = "", const std::string* password = nullptr,
            int timeout = 10000) {
    Run r{false, 0, {}, {}};
    const std::string u = user.empty() ? SshPeers::User(d) : user;
    const std::string p = password ? *password : SshPeers::Password(d);
    r.ok = RunSshCommand("127.0.0.1", u, p, command, d.Port(), timeout, engine, r.code, r.output,
                         r.error);
    return r;
  }

  test::TempDir FDir{"ssh-peer"};
};

TEST_F(SshPeerTest, LibraryEngineRunsCommands) {
  auto& d = SshPeers::Stock();
  ASSERT_TRUE(d.Started());
  struct Case {
    std::string command;
    int code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"printf '  a\\r\\nb \\n\\n'; exit 3", 3, "a\r\nb"},
      {"echo only-err >&2; exit 4", 4, "only-err"},
      {"true", 0, ""},
      // A command ended by a signal has no exit status.
      {"kill -TERM $$", -1, ""},
  };
  for (const auto& c : cases) {
    Run r = RunOn(d, c.command, 1);
    ASSERT_TRUE(r.ok) << c.command << ": " << r.error;
    EXPECT_EQ(r.code, c.code) << c.command;
    EXPECT_EQ(r.output, c.output) << c.command;
  }
  EXPECT_NE(ReadFile(FDir.File("known_hosts")).find("[127.0.0.1]:" + std::to_string(d.Port())),
            std::string::npos);
}

TEST_F(SshPeerTest, LibraryEngineRefusesAWrongPasswordAndAChangedHostKey) {
  auto& d = SshPeers::Stock();
  ASSERT_TRUE(d.Started());
  const std::string wrong = "not-the-password";
  Run r = RunOn(d, "true", 1, "", &wrong);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Authentication failed"), std::string::npos) << r.error;
  EXPECT_TRUE(r.output.empty());

  // Pin another server's key for this address: the run must stop before any password.
  auto& other = SshPeers::Legacy();
  ASSERT_TRUE(other.Started());
  SetSshKnownHostsFile(FDir.File("other_hosts"));
  ASSERT_TRUE(RunOn(other, "true", 1).ok);
  std::string pinned = ReadFile(FDir.File("other_hosts"));
  const std::string from = "[127.0.0.1]:" + std::to_string(other.Port());
  const std::string to = "[127.0.0.1]:" + std::to_string(d.Port());
  pinned.replace(pinned.find(from), from.size(), to);
  std::ofstream(FDir.File("other_hosts"), std::ios::binary) << pinned;
  const auto passwordLines = [&] { return SshPeers::PasswordLines(d); };
  const std::size_t before = passwordLines();
  r = RunOn(d, "true", 1);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("does not match the key pinned in " + FDir.File("other_hosts")),
            std::string::npos)
      << r.error;
  EXPECT_EQ(passwordLines(), before);
}

TEST_F(SshPeerTest, OwnEngineRunsCommandsAndReportsLoginFailures) {
  auto& d = SshPeers::Legacy();
  ASSERT_TRUE(d.Started());
  struct Case {
    std::string command;
    int code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"printf '  a\\r\\nb \\n\\n'; exit 3", 3, "a\r\nb"},
      {"echo only-err >&2; exit 4", 4, "only-err"},
      {"printf '\\351t\\351'", 0, "\xe9t\xe9"},  // 8-bit output, one character per byte
      {"kill -TERM $$", -1, ""},
      {"head -c 200000 /dev/zero | tr '\\0' x", 0, std::string(200000, 'x')},
  };
  for (const auto& c : cases) {
    Run r = RunOn(d, c.command, 0);
    ASSERT_TRUE(r.ok) << c.command << ": " << r.error;
    EXPECT_EQ(r.code, c.code) << c.command;
    EXPECT_EQ(r.output, c.output) << c.command;
  }
  const std::string wrong = "not-the-password", empty;
  Run r = RunOn(d, "true", 0, "", &wrong);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Protocol error. Your username or password is incorrect");
  r = RunOn(d, "true", 0, "", &empty);
  EXPECT_EQ(r.error, "Protocol error. Your username or password is incorrect");
  r = Run{false, 0, {}, {}};
  r.ok = RunSshCommand("127.0.0.1", "", "x", "true", d.Port(), 5000, 0, r.code, r.output, r.error);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Protocol error. User name is required");
  // Output past the limit ends the run.
  r = RunOn(d, "head -c 1100000 /dev/zero", 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Protocol error. Buffer too large");
}

// Drives the own engine's second-protocol session over a plain socket up to the answer to its
// first encrypted request.
class KexDriver : public TSSHSocketLink {
 public:
  explicit KexDriver(std::uint16_t port) : sock(TSyncSocket::kSockStream, true) {
    sock.Connect("127.0.0.1", port, kFamilyIPv4, 5000);
    session.Sock = this;
    session.OnUserPrompt = [](TSSHSession&, std::string& user, bool& cancel) {
      user = "nobody";
      cancel = true;  // stop at the user prompt: it comes after the service accept
    };
  }
  // Reads the identification line, then packets until the authentication asks for the user.
  void Run() {
    std::string line = sock.ReadLine(5000);
    while (!line.empty() && line.rfind("SSH-", 0) != 0) line = sock.ReadLine(5000);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    session.KeyEx->SetServerVersion(line);
    session.KeyEx->SetClientVersion("SSH-2.0-ZT_SSH");
    sock.SendString("SSH-2.0-ZT_SSH\n", 5000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!session.Closed && std::chrono::steady_clock::now() < end) {
      session.InBuffer.Ensure(5000);
      const int n = sock.ReadBuff(session.InBuffer.WritePos(), 5000, 5000);
      if (n <= 0) throw ESSHError("server closed");
      session.InBuffer.Increase(n);
      session.OnData();
    }
  }
  int MySend(const std::uint8_t* data, int len) override {
    sock.SendBuf(data, len, 5000);
    return 0;
  }
  void AddData(const std::uint8_t*, int) override {}
  void SetExitCode(int) override {}
  void DoTriggerSSHSessionConnected(int) override {}
  void DoTriggerSSHCommandExecuted(int) override {}
  void CheckHostKey(const std::string& blob) override { HostKey = blob; }

  TSyncSocket sock;
  TSSH2Session session;
  std::string HostKey;
};

TEST_F(SshPeerTest, OwnKeyExchangeReachesAnEncryptedServiceAccept) {
  auto& d = SshPeers::Legacy();
  ASSERT_TRUE(d.Started());
  struct Case {
    std::string kex, cipher, mac;
  };
  const std::vector<Case> cases = {
      {"diffie-hellman-group14-sha1", "aes256-cbc", "hmac-sha1"},
      {"diffie-hellman-group1-sha1", "aes128-ctr", "hmac-md5"},
      {"diffie-hellman-group14-sha1", "3des-cbc", "hmac-sha1"},
      {"diffie-hellman-group1-sha1", "aes192-ctr", "hmac-sha1"},
      {"diffie-hellman-group14-sha1", "aes128-cbc", "hmac-md5"},
  };
  for (const auto& c : cases) {
    KexDriver drv(d.Port());
    drv.session.KeyEx->KexOrder = {c.kex};
    drv.session.KeyEx->CipherOrder = {c.cipher};
    drv.session.KeyEx->MacOrder = {c.mac};
    ASSERT_NO_THROW(drv.Run()) << c.kex << " " << c.cipher << " " << c.mac;
    EXPECT_EQ(drv.session.KeyEx->state, TSSH2DHGSHA1KexState::KEYEX_COMPLETE);
    EXPECT_EQ(drv.session.KeyEx->ChosenKex, c.kex);
    ASSERT_NE(drv.session.cscipher, nullptr);
    EXPECT_EQ(drv.session.cscipher->Name(), c.cipher);
    // Closed by the canceled user prompt, which only comes once the server's encrypted
    // service accept was read and its MAC checked.
    auto* auth = static_cast<TSSH2PASSWDAUTH*>(drv.session.Auth.get());
    EXPECT_EQ(auth->state, TSSH2PASSWDAuthState::AUTH_SRVREQ_SENT);
    EXPECT_TRUE(drv.session.Closed);
    EXPECT_EQ(ParseDssKeyBlob(drv.HostKey).Y.empty(), false);
    EXPECT_GE(drv.session.inseq, 4u);
  }
}

TEST_F(SshPeerTest, OwnKeyExchangeNamesTheStockServersList) {
  auto& d = SshPeers::Stock();
  ASSERT_TRUE(d.Started());
  KexDriver drv(d.Port());
  try {
    drv.Run();
    FAIL() << "no error";
  } catch (const ESSHError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("Key exchange not supported (", 0), 0u) << msg;
    EXPECT_NE(msg.find("curve25519-sha256"), std::string::npos) << msg;
    EXPECT_EQ(msg.back(), ')');
  }
}

TEST_F(SshPeerTest, SilentServerEndsWithinTheTimeOut) {
  // A listener that accepts and never speaks.
  const int port = test::FreeLoopbackPort(SOCK_STREAM);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  for (int engine : {0, 1}) {
    int code = 0;
    std::string out, err;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunSshCommand("127.0.0.1", "u", "p", "true", port, 1500, engine, code, out, err));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(8)) << engine;
    EXPECT_FALSE(err.empty()) << engine;
    if (engine == 0) {
      EXPECT_NE(err.find("Cannot read data"), std::string::npos) << err;
    }
  }
  ::close(fd);
}

// Servers that never finish their identification: each run ends with its own time-out (3 s)
// or sooner with the banner bound, whatever the engine.
TEST_F(SshPeerTest, EndlessBannersEndWithinTheTimeOut) {
  struct Case {
    const char* name;
    std::string chunk;
    int pauseMs;
    const char* libraryError;  // what the libssh2 road reports
  } cases[] = {
      {"endless lines", "Welcome to the host, more text follows\r\n", 0,
       "before its identification"},
      {"endless bytes without a line end", std::string(4096, 'x'), 0, "before its identification"},
      {"a trickle without a line end", "x", 20, "did not end within its time-out of 3 s"},
  };
  for (const auto& c : cases) {
    test::TcpFlood flood(c.chunk, c.pauseMs);
    for (int engine : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + (engine ? " (libssh2)" : " (own engine)"));
      int code = 0;
      std::string out, err;
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_FALSE(
          RunSshCommand("127.0.0.1", "u", "p", "true", flood.Port(), 3000, engine, code, out, err));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3 + 10));
      if (engine == 1) {
        EXPECT_NE(err.find(c.libraryError), std::string::npos) << err;
      } else {
        EXPECT_EQ(err.rfind("SSH Protocol version is not supported. ", 0), 0u) << err;
      }
    }
  }
}

// The known-hosts file is never read or written through a link, and a pin that cannot be
// written in full stops the run before the password is sent.
TEST_F(SshPeerTest, KnownHostsFileIsNeverWrittenThroughALinkNorHalfWritten) {
  auto& d = SshPeers::Stock();
  ASSERT_TRUE(d.Started());
  const auto passwordLines = [&] { return SshPeers::PasswordLines(d); };
  namespace fs = std::filesystem;
  const std::string victim = FDir.File("victim");
  std::ofstream(victim) << "victim text\n";
  const std::string linked = FDir.File("linked_hosts");
  fs::create_symlink(victim, linked);
  const std::string dangling = FDir.File("dangling_hosts");
  const std::string target = FDir.File("never_made");
  fs::create_symlink(target, dangling);
  const std::size_t before = passwordLines();
  for (const std::string& file : {linked, dangling}) {
    SCOPED_TRACE(file);
    SetSshKnownHostsFile(file);
    const Run r = RunOn(d, "true", 1);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("Cannot read the known hosts file " + file), std::string::npos)
        << r.error;
    EXPECT_TRUE(fs::is_symlink(file));
  }
  EXPECT_EQ(ReadFile(victim), "victim text\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(passwordLines(), before);

  // A full disk, as a file size limit: the new pin would make the file too long.
  const std::string full = FDir.File("full_hosts");
  std::string lines;
  for (int i = 0; i < 40; ++i)
    lines += "host" + std::to_string(i) +
             ".example ssh-ed25519 "
             "AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n";
  std::ofstream(full) << lines;
  SetSshKnownHostsFile(full);
  Run r{};
  {
    const test::FileSizeLimit limit(lines.size() + 16);
    r = RunOn(d, "true", 1);
  }
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Cannot pin the host key of [127.0.0.1]:" + std::to_string(d.Port())),
            std::string::npos)
      << r.error;
  EXPECT_EQ(ReadFile(full), lines);
  EXPECT_EQ(passwordLines(), before);
  // Nothing is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(FDir.Path()))
    entries += e.path().filename().string().rfind("full_hosts", 0) == 0 ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  // Without the limit the pin is added to the same file, and the run logs in.
  EXPECT_TRUE(RunOn(d, "true", 1).ok);
  const std::string pinned = ReadFile(full);
  EXPECT_EQ(pinned.rfind(lines, 0), 0u);
  EXPECT_NE(pinned.find("[127.0.0.1]:" + std::to_string(d.Port())), std::string::npos);
}

// Up to 50 lines and 16384 bytes (line ends included) before the identification line pass, and
// the run logs in; one line or one byte more ends it before the key exchange.
TEST_F(SshPeerTest, LibraryEngineTakesABannerUpToItsBound) {
  auto& d = SshPeers::Stock();
  ASSERT_TRUE(d.Started());
  // count lines of size bytes each, CR LF included
  const auto lines = [](int count, std::size_t size) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(size - 2, 'b') + "\r\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string banner;
    bool passes;
  } const cases[] = {
      {"50 lines", lines(50, 20), true},
      {"51 lines", lines(51, 20), false},
      {"16384 bytes", lines(16, 1024), true},
      {"16385 bytes", lines(15, 1024) + lines(1, 1025), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TcpRelay relay(d.Port(), c.banner);
    int code = 0;
    std::string out, err;
    const bool ok = RunSshCommand("127.0.0.1", SshPeers::User(d), SshPeers::Password(d), "echo in",
                                  relay.Port(), 10000, 1, code, out, err);
    EXPECT_EQ(ok, c.passes) << err;
    if (c.passes) {
      EXPECT_EQ(out, "in");
    } else {
      EXPECT_NE(err.find("more than 50 lines or 16384 bytes before its identification line"),
                std::string::npos)
          << err;
    }
  }
}

// The own engine's first line may be 16384 bytes long before its line end, however its bytes
// arrive; a longer one is not an identification line.
TEST_F(SshPeerTest, OwnEngineTakesAFirstLineUpToItsBound) {
  const std::string line = "SSH-2.0-" + std::string(16384 - 8, 'v');
  struct Case {
    const char* name;
    std::vector<std::string> greeting;
    bool taken;
  } const cases[] = {
      {"16384 bytes, the CR before the LF", {line + "\r", "\n"}, true},
      {"16384 bytes at once", {line + "\r\n"}, true},
      {"16385 bytes at once", {line + "v\r\n"}, false},
      {"16385 bytes, the line end later", {line + "v", "\r\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LineScript server(c.greeting, [](const std::string&) { return std::string(); });
    int code = 0;
    std::string out, err;
    // The time-out leaves seconds to a busy machine for the line's end, 50 ms after its start.
    EXPECT_FALSE(
        RunSshCommand("127.0.0.1", "u", "p", "true", server.Port(), 4000, 0, code, out, err));
    if (c.taken) {
      // Taken as the line: the engine then waits for the server's packets.
      EXPECT_NE(err.find("Cannot read data"), std::string::npos) << err.substr(0, 120);
    } else {
      EXPECT_EQ(err.rfind("SSH Protocol version is not supported. SSH-2.0-vvv", 0), 0u)
          << err.substr(0, 120);
    }
  }
}

// The known-hosts file is read up to its bound: a larger one ends the run before the password
// is sent, on both engines, and a new pin that would make it larger is not written.
TEST_F(SshPeerTest, KnownHostsFileHasABound) {
  for (int engine : {1, 0}) {
    SCOPED_TRACE(engine ? "libssh2" : "own engine");
    auto& d = engine ? SshPeers::Stock() : SshPeers::Legacy();
    ASSERT_TRUE(d.Started());
    const std::string file = FDir.File("bounded_hosts" + std::to_string(engine));
    SetSshKnownHostsFile(file);
    ASSERT_TRUE(RunOn(d, "true", engine).ok);
    const std::string pinned = ReadFile(file);
    // The pin and a comment that fills the file to size bytes.
    const auto padded = [&](std::size_t size) {
      return pinned + "#" + std::string(size - pinned.size() - 2, 'x') + "\n";
    };
    const auto write = [&](const std::string& text) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    const std::size_t before = SshPeers::PasswordLines(d);

    write(padded(kSshMaxKnownHostsBytes + 1));
    Run r = RunOn(d, "true", engine);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("Cannot read the known hosts file " + file + ": it is larger than " +
                           std::to_string(kSshMaxKnownHostsBytes) + " bytes"),
              std::string::npos)
        << r.error;
    EXPECT_EQ(ReadFile(file).size(), kSshMaxKnownHostsBytes + 1);

    // Pins of other hosts that leave no room for this server's.
    std::string others;
    const std::string key =
        " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n";
    for (int i = 0; others.size() + 200 < kSshMaxKnownHostsBytes; ++i)
      others += "host" + std::to_string(i) + ".example" + key;
    others += std::string(kSshMaxKnownHostsBytes - 20 - others.size() - key.size(), 'h') + key;
    write(others);
    r = RunOn(d, "true", engine);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("Cannot pin the host key of [127.0.0.1]:" + std::to_string(d.Port()) +
                           " in " + file + ": the file would be larger than " +
                           std::to_string(kSshMaxKnownHostsBytes) + " bytes"),
              std::string::npos)
        << r.error;
    EXPECT_TRUE(ReadFile(file) == others) << "changed";

    // A file of the bound's size is read, and the run logs in.
    write(padded(kSshMaxKnownHostsBytes));
    r = RunOn(d, "true", engine);
    EXPECT_TRUE(r.ok) << r.error;
    // That login is the only password the server got.
    EXPECT_TRUE(test::WaitUntil([&] { return SshPeers::PasswordLines(d) > before; },
                                std::chrono::seconds(10)));
    EXPECT_EQ(SshPeers::PasswordLines(d), before + 1);
  }
}

// The own engine's host-key check counts against the wait for the server's answer that brought
// the key: when it outlasts the time-out, the login ends before the user name and the password
// are sent, whether the time ran out before or after the file was read.
TEST_F(SshPeerTest, OwnEngineSendsNoCredentialsAfterTheTimeOut) {
  auto& d = SshPeers::Legacy();
  ASSERT_TRUE(d.Started());
  class SlowCheckSock : public TZtSSHSock {
   public:
    SlowCheckSock(std::uint16_t port, bool slowFirst)
        : TZtSSHSock("127.0.0.1", port), slowFirst_(slowFirst) {}
    void CheckHostKey(const std::string& keyBlob) override {
      if (slowFirst_) Outlast();
      TZtSSHSock::CheckHostKey(keyBlob);
      if (!slowFirst_) Outlast();
    }

   private:
    // As slow as a check of a large file on a busy disk: longer than the time-out.
    void Outlast() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }
    bool slowFirst_;
  };
  const std::size_t before = SshPeers::PasswordLines(d);
  for (bool slowFirst : {true, false}) {
    SCOPED_TRACE(slowFirst ? "slow before the file" : "slow after the file");
    SlowCheckSock sock(static_cast<std::uint16_t>(d.Port()), slowFirst);
    sock.sshuser = SshPeers::User(d);
    sock.sshpass = SshPeers::Password(d);
    sock.SetConnectionTimeout(1500);
    try {
      sock.Login();
      ADD_FAILURE() << "logged in";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Protocol error. The time-out of 1500 ms passed before the credentials were sent");
    }
    EXPECT_FALSE(sock.IsLoggedIn());
  }
  // A login in time afterwards is the only password the server got.
  ASSERT_TRUE(RunOn(d, "true", 0).ok);
  EXPECT_TRUE(test::WaitUntil([&] { return SshPeers::PasswordLines(d) > before; },
                              std::chrono::seconds(10)));
  EXPECT_EQ(SshPeers::PasswordLines(d), before + 1);
}

// A slow server, each of whose answers comes late but well within the time-out, still logs both
// engines in: the own engine's time-out bounds each wait, the library's the whole session. The
// own engine's login waits eight times for the server, so at 600 ms a piece it lasts longer than
// its time-out of 3.5 s however fast the machine is (a time-out for the whole login would end
// it), while each wait leaves nearly 3 s beyond its piece's delay to a busy machine.
TEST_F(SshPeerTest, SlowButSoundServersLogIn) {
  struct Case {
    int engine;
    int delayMs;
    int timeoutMs;
    bool perWait;  // the run outlasts one time-out
  } const cases[] = {{1, 200, 10000, false}, {0, 600, 3500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine ? "libssh2" : "own engine");
    auto& d = c.engine ? SshPeers::Stock() : SshPeers::Legacy();
    ASSERT_TRUE(d.Started());
    test::TcpRelay slow(d.Port(), "", c.delayMs);
    int code = 0;
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunSshCommand("127.0.0.1", SshPeers::User(d), SshPeers::Password(d), "echo slow",
                              slow.Port(), c.timeoutMs, c.engine, code, out, err))
        << err;
    EXPECT_EQ(out, "slow");
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (c.perWait) {
      EXPECT_GT(tookMs, c.timeoutMs) << "the run did not outlast one time-out, so it shows "
                                        "nothing about the time-out of each wait";
    }
  }
}

}  // namespace
}  // namespace orvik
