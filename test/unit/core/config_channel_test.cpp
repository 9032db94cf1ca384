#include "core/config_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/status_record.h"
#include "support/proc.h"

using namespace orvik;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBase = "ActiveOrvikAgentMessage";

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// A bound datagram socket standing in for the configuration program or a listener.
struct Endpoint {
  explicit Endpoint(const std::string& p) : path(p) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Address(path);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Endpoint() {
    close(fd);
    unlink(path.c_str());
  }
  bool SendRaw(const std::string& to, const std::string& bytes) const {
    sockaddr_un a = Address(to);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Receives until something arrives or about two seconds passed.
  std::string Receive() const {
    char buf[1024];
    for (int i = 0; i < 20; ++i) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    }
    return std::string();
  }
  std::string path;
  int fd = -1;
};

// Collects what the channel hands on.
struct Inbox {
  void Add(const TCfgMessage& m) {
    std::lock_guard<std::mutex> g(lock);
    messages.push_back(m);
    cv.notify_all();
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, 10s, [&] { return messages.size() >= n; });
  }
  std::mutex lock;
  std::condition_variable cv;
  std::vector<TCfgMessage> messages;
};

TEST(CfgDatagrams, MessagesAreTwoLittleEndianWords) {
  EXPECT_EQ(EncodeCfgMessage(4, 0x01020304), std::string("\x04\0\0\0\x04\x03\x02\x01", 8));
  struct Case {
    std::string datagram;
    bool ok;
    std::int32_t code, param;
  } cases[] = {
      {EncodeCfgMessage(5, 0), true, 5, 0}, {EncodeCfgMessage(-1, -2), true, -1, -2},
      {std::string(7, '\0'), false, 0, 0},  {std::string(9, '\0'), false, 0, 0},
      {std::string(), false, 0, 0},
  };
  for (const Case& c : cases) {
    std::int32_t code = 0, param = 0;
    EXPECT_EQ(DecodeCfgMessage(c.datagram, code, param), c.ok) << c.datagram.size();
    if (c.ok) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(param, c.param);
    }
  }
  std::string data = EncodeCfgData(257, "abc", 3);
  EXPECT_EQ(data, std::string("\x01\x01\0\0\x03\0\0\0abc", 11));
}

TEST(CfgChannel, ReplacesALeftOverSocketButNotALiveOne) {
  test::TempDir dir("orvik-cfg");
  const std::string path = dir.File(kBase);
  {
    // A socket file whose owner is gone.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = Address(path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  TCfgChannel first;
  ASSERT_TRUE(first.Open(dir.Path(), kBase)) << first.Error();
  EXPECT_EQ(first.Path(), path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TCfgChannel second;
  EXPECT_FALSE(second.Open(dir.Path() + "/", kBase));
  EXPECT_TRUE(second.InUse());
  EXPECT_NE(second.Error().find(path), std::string::npos) << second.Error();
  // A second agent of the folder may still send; closing its channel leaves the first one's
  // socket in place.
  {
    Endpoint listener(path + ".l");
    ASSERT_TRUE(second.OpenSendOnly(dir.Path(), kBase));
    EXPECT_FALSE(second.Receiving());
    second.Broadcast(260, 0);
    EXPECT_EQ(listener.Receive(), EncodeCfgMessage(260, 0));
    second.Close();
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
  }
  first.Close();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_TRUE(second.Open(dir.Path(), kBase)) << second.Error();

  // A regular file in the way is never removed, nor taken for another agent's socket.
  TCfgChannel third;
  dir.Write("Other", "keep");
  EXPECT_FALSE(third.Open(dir.Path(), "Other"));
  EXPECT_FALSE(third.InUse());
  EXPECT_EQ(access(dir.File("Other").c_str(), F_OK), 0);
}

TEST(CfgChannel, HandsOnWellFormedMessagesAndAnswersTheSender) {
  test::TempDir dir("orvik-cfg");
  TCfgChannel channel;
  ASSERT_TRUE(channel.Open(dir.Path(), kBase)) << channel.Error();
  Inbox inbox;
  channel.StartReceiving([&](const TCfgMessage& m) { inbox.Add(m); });
  Endpoint cfg(dir.File("cfg"));
  // Malformed datagrams first: none of them may come through, nor stop the reader.
  ASSERT_TRUE(cfg.SendRaw(channel.Path(), std::string(7, '\x04')));
  ASSERT_TRUE(cfg.SendRaw(channel.Path(), EncodeCfgMessage(4, 1) + "x"));
  ASSERT_TRUE(cfg.SendRaw(channel.Path(), std::string(200, '\x04')));
  ASSERT_TRUE(cfg.SendRaw(channel.Path(), EncodeCfgMessage(4, 77)));
  ASSERT_TRUE(inbox.WaitCount(1));
  std::this_thread::sleep_for(100ms);
  std::vector<TCfgMessage> got;
  {
    std::lock_guard<std::mutex> g(inbox.lock);
    got = inbox.messages;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Code, 4);
  EXPECT_EQ(got[0].Param, 77);
  EXPECT_EQ(got[0].SenderUid, geteuid());

  EXPECT_FALSE(channel.SendToConfig(257, "r", 1));  // nobody announced yet
  channel.SetConfigAddress(got[0].Sender);
  TAgentStatusRec rec = MakeAgentStatusRec(true);
  ASSERT_TRUE(channel.SendToConfig(257, &rec, sizeof rec));
  std::string answer = cfg.Receive();
  ASSERT_EQ(answer.size(), 376u);
  EXPECT_EQ(answer.substr(0, 8), std::string("\x01\x01\0\0\x70\x01\0\0", 8));
  EXPECT_EQ(answer.substr(8, 12), std::string("\x0bZtVrAgStRec", 12));
}

TEST(CfgChannel, BroadcastsReachTheConfigurationProgramAndTheFoldersListeners) {
  test::TempDir dir("orvik-cfg");
  TCfgChannel channel;
  ASSERT_TRUE(channel.Open(dir.Path(), kBase)) << channel.Error();
  Endpoint a(dir.File(std::string(kBase) + ".a"));
  Endpoint b(dir.File(std::string(kBase) + ".b"));
  Endpoint other(dir.File("OtherAgentMessage.c"));
  Endpoint cfg(dir.File("cfg"));
  dir.Write(std::string(kBase) + ".file", "not a socket");
  sockaddr_un cfgAddress = Address(cfg.path);
  channel.SetConfigAddress(std::string(reinterpret_cast<const char*>(&cfgAddress),
                                       offsetof(sockaddr_un, sun_path) + cfg.path.size() + 1));
  channel.Broadcast(272, 0);
  EXPECT_EQ(a.Receive(), EncodeCfgMessage(272, 0));
  EXPECT_EQ(b.Receive(), EncodeCfgMessage(272, 0));
  EXPECT_EQ(cfg.Receive(), EncodeCfgMessage(272, 0));
  EXPECT_EQ(other.Receive(), "");
}

// Only the same user and root are heeded: a message from another account is dropped even when
// the socket's permissions would let it through.
TEST(CfgChannel, IgnoresOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  // The sender, user 65534, reaches the socket in the folder.
  test::TempDir dir("orvik-cfg", test::Reach::EveryUser, 0777);
  TCfgChannel channel;
  ASSERT_TRUE(channel.Open(dir.Path(), kBase)) << channel.Error();
  chmod(channel.Path().c_str(), 0666);
  Inbox inbox;
  channel.StartReceiving([&](const TCfgMessage& m) { inbox.Add(m); });

  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = Address(channel.Path());
    std::string m = EncodeCfgMessage(3, 0);
    ssize_t n = sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    _exit(n == 8 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Endpoint self(dir.File("self"));
  ASSERT_TRUE(self.SendRaw(channel.Path(), EncodeCfgMessage(5, 0)));
  ASSERT_TRUE(inbox.WaitCount(1));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> g(inbox.lock);
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].Code, 5);
}

}  // namespace
