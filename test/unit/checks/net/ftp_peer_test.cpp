// The FTP, FTPS and SFTP file check against vsftpd (plain and TLS from the start) and OpenSSH's
// internal SFTP on loopback, plus a server that never speaks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "checks/net/ftp_files.h"
#include "checks/net/tls_trust.h"
#include "ssh/ssh_known_hosts.h"
#include "support/other_user_files.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

test::PeerDaemon* Ftp = nullptr;
uint16_t FtpsPort = 0;
test::PeerDaemon* Sshd = nullptr;
test::TempDir* Files = nullptr;

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

class FtpPeers : public ::testing::Environment {
 public:
  void SetUp() override {
    files_ = std::make_unique<test::TempDir>("ftp-pins");
    Files = files_.get();
    SetTlsPinFile(Files->File("tlspins.txt"));
    SetSshKnownHostsFile(Files->File("ssh_known_hosts"));
    FtpsPort = static_cast<uint16_t>(test::FreeLoopbackPort(SOCK_STREAM));
    ftp_ = std::make_unique<test::PeerDaemon>("vsftpd", SOCK_STREAM, std::to_string(FtpsPort));
    Ftp = ftp_.get();
    sshd_ = std::make_unique<test::PeerDaemon>("sshd", SOCK_STREAM);
    Sshd = sshd_.get();
  }
  void TearDown() override {
    Ftp = Sshd = nullptr;
    ftp_.reset();
    sshd_.reset();
    SetTlsPinFile("");
    SetSshKnownHostsFile("");
    files_.reset();
  }

 private:
  std::unique_ptr<test::TempDir> files_;
  std::unique_ptr<test::PeerDaemon> ftp_, sshd_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FtpPeers);

struct TResult {
  bool Found = false;
  std::string Name, Error;
  int64_t Size = -1;
  TDateTime Time = 0;
};

// The check's budget in seconds: against the real servers room for a machine many times slower
// than a quiet one (the silent server's test gives its own, which it must run out).
TResult Check(const std::string& url, const std::string& password = "", int timeout = 60) {
  TResult r;
  r.Found = RunFtpTest(url, password, timeout, r.Name, r.Size, r.Time, r.Error);
  return r;
}

TDateTime At(int y, int m, int d, int h = 0, int n = 0) {
  TDateTime t = 0;
  TryEncodeDateTime(y, m, d, h, n, 0, 0, t);
  return t;
}

bool SameMinute(TDateTime a, TDateTime b) { return std::fabs(a - b) < 1.0 / 1440 / 2; }

std::string FtpUrl(const std::string& path) {
  return "ftp://127.0.0.1:" + std::to_string(Ftp->Port()) + "/" + path;
}

// The size of a folder of the server's tree as its file system gives it, which the listing shows
// (4096 on ext4, less on tmpfs).
int64_t FolderSize(const std::string& path) {
  struct stat st {};
  return ::stat((Ftp->Dir() + "/anon/" + path).c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(FtpAgainstVsftpd, OneFileAndEveryScan) {
  ASSERT_TRUE(Ftp && Ftp->Started()) << "vsftpd did not start";
  // One file: SIZE and MDTM.
  TResult r = Check(FtpUrl("a.txt"));
  ASSERT_TRUE(r.Found) << r.Error;
  EXPECT_EQ(r.Name, "a.txt");
  EXPECT_EQ(r.Size, 3);
  EXPECT_TRUE(SameMinute(r.Time, At(2021, 3, 4, 5, 6))) << r.Time;

  struct Case {
    const char* Path;
    const char* Name;
    int64_t Size;
    TDateTime Time;
  } const scans[] = {
      {"data/%newestfile%", "new.log", 20, At(2023, 5, 6)},
      {"data/%OldestFile%", "old.log", 10, At(2020, 1, 2)},
      {"data/%largestfile%", "mid.log", 300, At(2022, 6, 7)},
      {"data/%smallestfile%", "old.log", 10, At(2020, 1, 2)},
      {"data/%newestfolder%", "sub2", FolderSize("data/sub2"), At(2024, 1, 1)},
      {"data%oldestfolder%", "sub1", FolderSize("data/sub1"), At(2019, 1, 1)},
  };
  for (const auto& c : scans) {
    SCOPED_TRACE(c.Path);
    r = Check(FtpUrl(c.Path));
    ASSERT_TRUE(r.Found) << r.Error;
    EXPECT_EQ(r.Name, c.Name);
    EXPECT_EQ(r.Size, c.Size);
    EXPECT_TRUE(SameMinute(r.Time, c.Time)) << r.Time;
  }
}

TEST(FtpAgainstVsftpd, AbsentFilesAndFailures) {
  ASSERT_TRUE(Ftp && Ftp->Started());
  struct Case {
    std::string Url, Error;
  } const cases[] = {
      {FtpUrl("nope.txt"), ""},
      {FtpUrl("data"), ""},  // a folder is no file
      {FtpUrl("empty/%newestfile%"), ""},
      {"ftp://stranger:pw@127.0.0.1:" + std::to_string(Ftp->Port()) + "/a.txt", "Login failed"},
      {"FTP://127.0.0.1:" + std::to_string(Ftp->Port()) + "/a.txt", ""},  // scheme as written
      {"http://127.0.0.1/a.txt", ""},
  };
  for (const auto& c : cases) {
    const TResult r = Check(c.Url);
    EXPECT_FALSE(r.Found) << c.Url;
    EXPECT_EQ(r.Error, c.Error) << c.Url;
  }
}

TEST(FtpAgainstVsftpd, ImplicitTlsBehindTheCertificateRule) {
  ASSERT_TRUE(Ftp && Ftp->Started());
  const std::string port = std::to_string(FtpsPort);
  TResult r = Check("ftps://127.0.0.1:" + port + "/a.txt");
  ASSERT_TRUE(r.Found) << r.Error;
  EXPECT_EQ(r.Size, 3);
  r = Check("ftps://127.0.0.1:" + port + "/data/%largestfile%");
  ASSERT_TRUE(r.Found) << r.Error;
  EXPECT_EQ(r.Name, "mid.log");
  // Another certificate pinned for this name: nothing is sent.
  {
    std::ofstream pins(Files->File("tlspins.txt"), std::ios::app);
    pins << "localhost:" << port << " " << std::string(64, 'b') << "\n";
  }
  r = Check("ftps://localhost:" + port + "/a.txt");
  EXPECT_FALSE(r.Found);
  EXPECT_NE(r.Error.find("tlspins.txt"), std::string::npos) << r.Error;
}

TEST(FtpBudget, SilentServerEndsWithAnError) {
  test::TcpScript silent([](const std::string&) { return test::TcpScript::Answer{}; });
  for (const std::string path : {"a.txt", "data/%newestfile%"}) {
    const TResult r = Check("ftp://127.0.0.1:" + std::to_string(silent.Port()) + "/" + path, "", 1);
    EXPECT_FALSE(r.Found);
    EXPECT_FALSE(r.Error.empty()) << path;
  }
}

class SftpAgainstOpenSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sshd && Sshd->Started()) << "sshd did not start";
    User = ReadFirstLine(Sshd->Dir() + "/user");
    Pass = ReadFirstLine(Sshd->Dir() + "/password");
    Home = Sshd->Dir() + "/home";
    // The server's session runs as the user, who lists these folders: 0755 whatever the umask
    // (the check reads names, sizes and times, never a file's content).
    test::MakeFoldersWithMode(Home + "/logs/d1");
    test::MakeFoldersWithMode(Home + "/logs/d2");
    Make("f.txt", 5, At(2022, 2, 3, 4, 5));
    Make("logs/a.log", 100, At(2020, 1, 1));
    Make("logs/b.log", 7, At(2023, 1, 1));
    Make("logs/c.log", 40, At(2021, 1, 1));
    Touch("logs/d1", At(2018, 1, 1));
    Touch("logs/d2", At(2025, 1, 1));
  }
  void Make(const std::string& name, size_t size, TDateTime utc) {
    std::ofstream(Home + "/" + name) << std::string(size, 'x');
    Touch(name, utc);
  }
  void Touch(const std::string& name, TDateTime utc) {
    const double seconds = (utc - 25569.0) * 86400.0;
    timeval times[2] = {{static_cast<time_t>(std::llround(seconds)), 0},
                        {static_cast<time_t>(std::llround(seconds)), 0}};
    ::utimes((Home + "/" + name).c_str(), times);
  }
  std::string Url(const std::string& path, bool withPassword = true) const {
    return "sftp://" + User + (withPassword ? ":" + Pass : "") +
           "@127.0.0.1:" + std::to_string(Sshd->Port()) + Home + "/" + path;
  }
  std::string User, Pass, Home;
};

TEST_F(SftpAgainstOpenSsh, OneFileAndScans) {
  TResult r = Check(Url("f.txt"));
  ASSERT_TRUE(r.Found) << r.Error;
  EXPECT_EQ(r.Name, "f.txt");
  EXPECT_EQ(r.Size, 5);
  EXPECT_TRUE(SameMinute(r.Time, UtcToLocal(At(2022, 2, 3, 4, 5)))) << r.Time;
  // The password argument serves a URL without one.
  r = Check(Url("f.txt", false), Pass);
  EXPECT_TRUE(r.Found) << r.Error;

  struct Case {
    const char* Path;
    const char* Name;
  } const scans[] = {{"logs/%newestfile%", "b.log"},  {"logs/%oldestfile%", "a.log"},
                     {"logs/%largestfile%", "a.log"}, {"logs/%smallestfile%", "b.log"},
                     {"logs/%newestfolder%", "d2"},   {"logs/%oldestfolder%", "d1"}};
  for (const auto& c : scans) {
    r = Check(Url(c.Path));
    ASSERT_TRUE(r.Found) << c.Path << ": " << r.Error;
    EXPECT_EQ(r.Name, c.Name) << c.Path;
  }
  // A folder followed by "/" is checked as the folder itself.
  r = Check(Url("logs/"));
  EXPECT_TRUE(r.Found) << r.Error;
  EXPECT_EQ(r.Name, "logs");
}

TEST_F(SftpAgainstOpenSsh, AbsentFilesRefusedLoginsAndAChangedHostKey) {
  TResult r = Check(Url("missing.txt"));
  EXPECT_FALSE(r.Found);
  EXPECT_EQ(r.Error, "");
  r = Check(Url("f.txt", false), "wrong-password");
  EXPECT_FALSE(r.Found);
  EXPECT_EQ(r.Error, "Login failed");
  // A host key other than the server's is pinned for "localhost" on this port.
  const std::string key = Files->File("other_key");
  ASSERT_EQ(test::RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key},
                             std::chrono::milliseconds(10000), nullptr),
            0);
  const std::string pub = ReadFirstLine(key + ".pub");
  {
    std::ofstream hosts(Files->File("ssh_known_hosts"), std::ios::app);
    hosts << "[localhost]:" << Sshd->Port() << " " << pub.substr(0, pub.rfind(' ')) << "\n";
  }
  r = Check("sftp://" + User + ":" + Pass + "@localhost:" + std::to_string(Sshd->Port()) + Home +
            "/f.txt");
  EXPECT_FALSE(r.Found);
  EXPECT_NE(r.Error.find("ssh_known_hosts"), std::string::npos) << r.Error;
}

}  // namespace
}  // namespace orvik
