// The passive listener and its connections, in process, against the test peer's client.
#include "passive/agent_thread.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_log.h"
#include "core/handlers.h"
#include "core/request_text.h"
#include "core/status_record.h"
#include "passive/passive_listener.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"
#include "platform/ini_file.h"
#include "support/proc.h"

namespace orvik {
namespace {

using peer::PassiveClient;
using peer::PassiveRequest;
using std::chrono::milliseconds;

// Windows-1252 "sésame": mode 2 keys its body with the UTF-8 form, the others with these bytes.
const std::string kPassword = "s\xE9same";

class RecordingHost : public TPassiveHost {
 public:
  void AddLogLine(const std::string& line) override {
    std::lock_guard<std::mutex> g(FLock);
    FLines.push_back(line);
  }
  void CountersChanged() override { ++FCounterChanges; }
  void RequestQuit() override { ++FQuits; }
  void RequestRestart() override { ++FRestarts; }
  bool HasLine(const std::string& line) {
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& l : FLines) {
      if (l == line) return true;
    }
    return false;
  }
  std::atomic<int> FCounterChanges{0}, FQuits{0}, FRestarts{0};

 private:
  std::mutex FLock;
  std::vector<std::string> FLines;
};

class PassiveConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolder(FDir.Path());
    SetSettingsLayout(PassiveSettingsLayout());
    InitAgentStatus(false);
    ClearRegisteredHandlers();
    ResetConnectionNotices();
    ChangeSettings([](TAgentSettings& s) {
      s.Password = kPassword;
      s.LogSuccess = true;
    });
    FHost = std::make_shared<RecordingHost>();
    FListener = std::make_unique<TPassiveListener>(FHost);
    // A port found free can be taken by another test program before the listener binds it:
    // then another one is tried.
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
      FPort = test::FreeLoopbackPort(SOCK_STREAM);
      FListener->SetPort(FPort);
      opened = FListener->Open();
    }
    ASSERT_TRUE(opened) << FListener->LastError();
  }
  void TearDown() override {
    FListener->Close();
    // Refusals still being counted would hold back the next test's first refusal line.
    FlushAgentLogRepeats(true);
    ClearRegisteredHandlers();
    SetSettingsLayout(ActiveSettingsLayout());
  }

  static void ChangeSettings(const std::function<void(TAgentSettings&)>& change) {
    TAgentSettings s = *AgentSettings();
    change(s);
    PublishAgentSettings(s);
  }
  PassiveRequest Request(const std::string& text, int mode = 5, int cipher = peer::kAes) {
    PassiveRequest r;
    r.mode = mode;
    r.cipher = cipher;
    r.password = kPassword;
    r.text = text;
    return r;
  }
  std::optional<std::string> Exchange(const std::string& text, const std::string& bind = "") {
    std::string error;
    auto reply = peer::PassiveExchange(FPort, Request(text), bind, &error);
    if (!reply) ADD_FAILURE() << text << ": " << error;
    return reply;
  }
  // Sends bytes (from the bind address, when one is given) and expects the agent to close the
  // connection without a reply.
  void ExpectClosedWithoutReply(const std::string& bytes, int timeoutMs = 5000,
                                const std::string& bind = "") {
    PassiveClient c;
    ASSERT_TRUE(c.Connect(FPort, "127.0.0.1", bind));
    ASSERT_TRUE(c.SendRaw(bytes));
    EXPECT_TRUE(c.WaitClosed(timeoutMs));
    std::string error;
    EXPECT_FALSE(c.ReadReply(100, &error));
  }
  std::string Log() {
    std::ifstream in(FDir.File("log.txt"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool LogHas(const std::string& text) {
    return test::WaitUntil([&] { return Log().find(text) != std::string::npos; },
                           milliseconds(5000));
  }

  test::TempDir FDir{"passive-conn"};
  std::shared_ptr<RecordingHost> FHost;
  std::unique_ptr<TPassiveListener> FListener;
  int FPort = 0;
};

TEST_F(PassiveConnectionTest, IdleIsAnsweredInEveryModeAndCipher) {
  struct Case {
    int mode, cipher;
  } cases[] = {{2, 19}, {3, 18}, {3, 19}, {5, 18}, {5, 19}, {6, 18}, {6, 19}};
  for (const Case& c : cases) {
    PassiveClient client;
    ASSERT_TRUE(client.Connect(FPort));
    ASSERT_TRUE(client.Send(Request("orvikIdle", c.mode, c.cipher)));
    std::string error;
    auto reply = client.ReadReply(5000, &error);
    ASSERT_TRUE(reply) << "mode " << c.mode << " cipher " << c.cipher << ": " << error;
    EXPECT_EQ(*reply, "200\n\n\r") << "mode " << c.mode << " cipher " << c.cipher;
    EXPECT_TRUE(client.WaitClosed()) << "mode " << c.mode;
  }
  EXPECT_TRUE(LogHas("Connection established"));
  TAgentStatusRec rec = AgentStatusSnapshot();
  EXPECT_EQ(rec.Connected, 7);
  EXPECT_TRUE(
      test::WaitUntil([] { return AgentStatusSnapshot().Running == 0; }, milliseconds(5000)));
}

TEST_F(PassiveConnectionTest, RefusedPacketsGetNoReply) {
  PassiveRequest wrong = Request("orvikIdle");
  wrong.password = "other";
  ExpectClosedWithoutReply(peer::BuildPassiveRequest(wrong));
  EXPECT_TRUE(LogHas("Invalid request packet received (wrong password?)"));

  // Mode 2 needs cipher 19; two requests back to back do not decode.
  ExpectClosedWithoutReply(peer::BuildPassiveRequest(Request("orvikIdle", 2, 18)));
  const std::string one = peer::BuildPassiveRequest(Request("orvikIdle"));
  ExpectClosedWithoutReply(one + one);
  // A declared length beyond the largest request is dropped as soon as it is read. (Refusals
  // of one caller are counted, not written, within the interval: the count lines go out now.)
  FlushAgentLogRepeats(true);
  ExpectClosedWithoutReply(std::string("\x01\x00\x00\x40\x05\x13xx", 8));
  ExpectClosedWithoutReply(std::string("\xff\xff\xff\xff\x05\x13xx", 8));
  EXPECT_TRUE(LogHas("Invalid request packet received (length 1073741825)"));

  // The agent keeps serving.
  EXPECT_EQ(Exchange("orvikIdle"), "200\n\n\r");
}

// The head of a frame (up to the end of the password hash and salt) is judged before its body.
TEST(RequestHeadTest, HashIsCheckedAsSoonAsItIsIn) {
  auto build = [](int mode, int cipher, const std::string& password) {
    PassiveRequest r;
    r.mode = mode;
    r.cipher = cipher;
    r.password = password;
    r.text = "orvikIdle";
    return peer::BuildPassiveRequest(r);
  };
  // Bytes of the head: 8, then the hash (16 bytes for MD5, 56 otherwise), then for modes 5 and 6
  // the salt's 2-byte length and the salt itself.
  auto headSize = [](const std::string& frame) {
    const std::size_t d = static_cast<unsigned char>(frame[6]);
    if (frame[4] == 3) return 8 + d;
    return 8 + d + 2 + static_cast<unsigned char>(frame[8 + d]);
  };
  struct Case {
    int mode, cipher;
  } cases[] = {{3, 18}, {3, 19}, {5, 18}, {5, 19}, {6, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " cipher " + std::to_string(c.cipher));
    const std::string right = build(c.mode, c.cipher, kPassword);
    const std::string wrong = build(c.mode, c.cipher, "other");
    const std::size_t head = headSize(right);
    EXPECT_EQ(CheckRequestHead(right.substr(0, head), kPassword), THeadVerdict::Proven);
    EXPECT_EQ(CheckRequestHead(right.substr(0, head - 1), kPassword), THeadVerdict::NeedMore);
    EXPECT_EQ(CheckRequestHead(wrong.substr(0, headSize(wrong)), kPassword),
              THeadVerdict::Refused);
    std::string otherHashSize = right;
    otherHashSize[6] = static_cast<char>(otherHashSize[6] + 1);
    EXPECT_EQ(CheckRequestHead(otherHashSize.substr(0, 8), kPassword), THeadVerdict::Refused);
  }
  EXPECT_EQ(CheckRequestHead(build(2, 19, kPassword), kPassword), THeadVerdict::Unchecked);
  EXPECT_EQ(CheckRequestHead(std::string("\x10\0\0\0\x07\x13\x10\0", 8), kPassword),
            THeadVerdict::Refused);
  EXPECT_EQ(CheckRequestHead(std::string("\x10\0\0\0\x05\x11\x38\0", 8), kPassword),
            THeadVerdict::Refused);
  EXPECT_EQ(CheckRequestHead(std::string("\x10\0\0\0\x05", 5), kPassword),
            THeadVerdict::NeedMore);
}

TEST_F(PassiveConnectionTest, UncheckedCallersAreRefusedBeforeTheirBody) {
  // A wrong password is refused on the head alone: the announced megabyte never comes.
  PassiveRequest wrong = Request("orvikIdle");
  wrong.password = "other";
  const std::string frame = peer::BuildPassiveRequest(wrong);
  const std::size_t head = 8 + 56 + 2 + static_cast<unsigned char>(frame[8 + 56]);
  ExpectClosedWithoutReply(Int32ToLE(1 << 20) + frame.substr(4, head - 4));
  EXPECT_TRUE(LogHas("Invalid request packet received (wrong password?)"));

  // Mode 2 proves nothing before its last byte, so its frames stay within the unchecked bound.
  FlushAgentLogRepeats(true);  // the next refusal of this caller is written, not counted
  ExpectClosedWithoutReply(Int32ToLE(static_cast<std::int32_t>(kMaxUncheckedBytes)) +
                           std::string("\x02\x13\0\0\0\0", 6));
  EXPECT_TRUE(LogHas("Invalid request packet received (length 65536)"));

  // A head that never completes is cut off at the bound.
  PassiveClient endless;
  ASSERT_TRUE(endless.Connect(FPort));
  ASSERT_TRUE(endless.SendRaw(Int32ToLE(1 << 20) + std::string("\x05\x13\x38\0", 4) +
                              std::string(56, 'h') + "\xff\xff"));
  const std::string filler(kMaxUncheckedBytes, 'f');
  endless.SendRaw(filler);
  EXPECT_TRUE(endless.WaitClosed(5000));

  // The caller with the password is served as before, also when its frame is large.
  const std::string big(200000, 'p');
  EXPECT_EQ(Exchange("no-such-command\n" + big),
            "500\nUnknown command \"no-such-command\"\n\r");
}

TEST_F(PassiveConnectionTest, LargeFramesShareOneBudgetWhileSmallOnesAreServed) {
  ChangeSettings([](TAgentSettings& s) { s.Timeout = 30000; });
  // A proven request whose frame is padded far beyond its body, as a replay makes it: the
  // budget is drawn on once the head is proven, before the padding is read.
  const std::string request = peer::BuildPassiveRequest(Request("orvikIdle"));
  const auto head = [&](std::size_t size) {
    return Int32ToLE(static_cast<std::int32_t>(size - 4)) + request.substr(4);
  };
  const auto held = [](std::size_t bytes) {
    return test::WaitUntil([&] { return LargeFrameBytesHeld() == bytes; }, milliseconds(5000));
  };
  PassiveClient holder;
  ASSERT_TRUE(holder.Connect(FPort));
  holder.Prepare(Request("orvikIdle"));
  ASSERT_TRUE(holder.SendRaw(head(kMaxRequestFrame)));
  ASSERT_TRUE(held(2 * kMaxRequestFrame)) << LargeFrameBytesHeld();

  // Another caller's large frame that would pass the budget: refused unread. Smaller ones
  // still fit.
  ExpectClosedWithoutReply(head(16u << 20), 5000, "127.0.0.2");
  EXPECT_TRUE(LogHas("Request refused: too many large request bytes are waiting"));
  EXPECT_EQ(Exchange("orvikIdle\n" + std::string(200000, 'p'), "127.0.0.2"), "200\n\n\r");
  // The holder's address holds one large frame at a time; its small requests are served.
  ExpectClosedWithoutReply(head(200000));
  EXPECT_EQ(Exchange("orvikIdle"), "200\n\n\r");
  EXPECT_EQ(LargeFrameBytesHeld(), 2 * kMaxRequestFrame);

  // The whole frame is answered, and what it held goes back.
  ASSERT_TRUE(holder.SendRaw(std::string(kMaxRequestFrame - request.size(), 'z')));
  EXPECT_EQ(holder.ReadReply(10000).value_or("(no reply)"), "200\n\n\r");
  EXPECT_TRUE(held(0)) << LargeFrameBytesHeld();

  // A caller that leaves in the middle of its frame gives back what it held.
  PassiveClient leaver;
  ASSERT_TRUE(leaver.Connect(FPort));
  ASSERT_TRUE(leaver.SendRaw(head(20u << 20) + std::string(1 << 20, 'z')));
  ASSERT_TRUE(held(2 * (20u << 20))) << LargeFrameBytesHeld();
  leaver.Close();
  EXPECT_TRUE(held(0)) << LargeFrameBytesHeld();
}

// A caller that has its answer may send its next large request at once: the share of the one
// answered went back before the answer did.
TEST_F(PassiveConnectionTest, ALargeRequestAfterAnAnsweredOneIsServed) {
  const std::string text = "orvikIdle\n" + std::string(100000, 'p');
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Exchange(text), "200\n\n\r") << Log();
  }
}

TEST_F(PassiveConnectionTest, APartialFrameEndsADiscoveryConnectionAtTheTimeout) {
  ChangeSettings([](TAgentSettings& s) { s.Timeout = 500; });
  const auto held = [](std::size_t bytes) {
    return test::WaitUntil([&] { return LargeFrameBytesHeld() == bytes; }, milliseconds(5000));
  };
  PassiveClient discovery;
  ASSERT_TRUE(discovery.Connect(FPort));
  ASSERT_TRUE(discovery.Send(Request("nmgetinit\nA\n")));
  ASSERT_EQ(discovery.ReadReply().value_or("(no reply)").rfind("200\n", 0), 0u);
  // Waiting between frames is no limit; a large frame that is handled gives its share back.
  EXPECT_FALSE(discovery.WaitClosed(800));
  ASSERT_TRUE(discovery.SendFrame("orvikIdle\n" + std::string(200000, 'p')));
  EXPECT_EQ(discovery.ReadReply(), "200\n\n\r");
  EXPECT_TRUE(held(0)) << LargeFrameBytesHeld();

  // A frame that stays partial holds its share until the Timeout, then ends the connection,
  // which gives back the share and the discovery exchange before the caller sees the close.
  ASSERT_TRUE(discovery.SendRaw(Int32ToLE(1 << 20) + std::string(64, 's')));
  ASSERT_TRUE(held(2 * ((1u << 20) + 4))) << LargeFrameBytesHeld();
  EXPECT_TRUE(discovery.WaitClosed(5000));
  EXPECT_EQ(LargeFrameBytesHeld(), 0u);
  EXPECT_EQ(DiscoveryConnection(), nullptr);
  EXPECT_EQ(Exchange("nmgetinit\nB\n").value_or("(no reply)").rfind("200\n", 0), 0u);
}

TEST_F(PassiveConnectionTest, LogEntriesKeepAtMostFourKiBOfOutsideText) {
  const std::string command(10000, 'c');
  // The reply still echoes the whole command; only the log entry is cut.
  EXPECT_EQ(Exchange(command), "500\nUnknown command \"" + command + "\"\n\r");
  ASSERT_TRUE(LogHas("more bytes cut]"));
  const std::string log = Log();
  const std::size_t start = log.find("Unknown command received");
  ASSERT_NE(start, std::string::npos);
  const std::string entry = log.substr(start, log.find('\n', start) - start);
  EXPECT_LE(entry.size(), kMaxLogText + 64);
  EXPECT_NE(entry.find("[" + std::to_string(command.size() + 28 - kMaxLogText) + " more bytes cut]"),
            std::string::npos)
      << entry.substr(entry.size() - 60);
}

TEST_F(PassiveConnectionTest, RequestSplitOverReadsIsDecodedAtItsLastByte) {
  PassiveClient c;
  ASSERT_TRUE(c.Connect(FPort));
  const std::string packet = c.Prepare(Request("orvikIdle", 3, 18));
  std::string error;
  for (std::size_t cut : {std::size_t{3}, std::size_t{9}}) {
    ASSERT_TRUE(c.SendRaw(packet.substr(cut == 3 ? 0 : 3, cut == 3 ? 3 : 6)));
    EXPECT_FALSE(c.ReadReply(200, &error));
    EXPECT_EQ(error, "time-out");
  }
  ASSERT_TRUE(c.SendRaw(packet.substr(9)));
  EXPECT_EQ(c.ReadReply(5000, &error), "200\n\n\r") << error;
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(PassiveConnectionTest, CommandsAndTheirReplies) {
  RegisterTestHandler(0, [](std::string& reply, const std::string& params, TTestHostRec& host) {
    if (params.find("boom") != std::string::npos) throw std::runtime_error("handler failed");
    host.NewIP = 0x0A000001;
    reply = "200\n" + params;
  });
  RegisterTestHandler(
      1, [](std::string& reply, const std::string&, TTestHostRec&) { reply = "301\nrefused"; });
  EXPECT_EQ(Exchange("TEST-Ping\nhost-a\n"), "201\n167772161\n200\nhost-a\n\n\r");
  EXPECT_EQ(Exchange("TEST-TCP\n"), "301\nrefused\n\r");
  EXPECT_EQ(Exchange("  GetInfo  \n").value_or("").rfind("200\nAgentName = Zt Orvik\n", 0), 0u);
  EXPECT_EQ(Exchange("Frobnicate\nx\n"), "500\nUnknown command \"Frobnicate\"\n\r");
  EXPECT_TRUE(LogHas("Unknown command received: \"Frobnicate\""));
  // Actions, list queries and "nmsubnets" reach the shared tables and the discovery object.
  SetFlagReader([](bool actionSection, const std::string&) { return !actionSection; });
  ChangeSettings([](TAgentSettings& s) { s.Tests.WMI = false; });
  EXPECT_EQ(Exchange("ACT-Reboot\n"), "600\noperation is not allowed\n\r");
  EXPECT_EQ(Exchange("GetDriveList\n"), "301\nnot implemented\n\r");
  EXPECT_EQ(Exchange("nmsubnets\n"), "600\noperation is not allowed\n\r");
  SetFlagReader(nullptr);

  // A handler that raises: no reply, its message in the failure log.
  PassiveClient c;
  ASSERT_TRUE(c.Connect(FPort));
  ASSERT_TRUE(c.Send(Request("TEST-Ping\nboom\n")));
  std::string error;
  EXPECT_FALSE(c.ReadReply(5000, &error));
  EXPECT_TRUE(LogHas("handler failed"));

  // A blank command line: no reply, the connection is closed.
  ExpectClosedWithoutReply(peer::BuildPassiveRequest(Request("   \nx\n")));
}

// Threads of this process, as the system lists them.
int ProcessThreads() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    ::closedir(d);
  }
  return count;
}

TEST_F(PassiveConnectionTest, CallersAreServedWhileLongHandlersHoldMoreThreadsThanThePoolKeeps) {
  // Handlers that run until released hold their threads; the listener keeps about one thread
  // per processor, so twice as many callers as processors only get handlers if it starts more.
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> running{0};
  RegisterTestHandler(0, [&](std::string& reply, const std::string&, TTestHostRec&) {
    ++running;
    std::unique_lock<std::mutex> g(lock);
    released.wait_for(g, std::chrono::seconds(20), [&] { return release; });
    reply = "200\nreleased";
  });
  ASSERT_EQ(Exchange("orvikIdle\n"), "200\n\n\r");
  const int threadsBefore = ProcessThreads();

  const int holders = 2 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 3;
  std::vector<std::unique_ptr<PassiveClient>> clients;
  for (int i = 0; i < holders; ++i) {
    clients.push_back(std::make_unique<PassiveClient>());
    ASSERT_TRUE(clients.back()->Connect(FPort));
    ASSERT_TRUE(clients.back()->Send(Request("TEST-Ping\n")));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return running.load() == holders; }, milliseconds(5000)))
      << running.load() << " of " << holders << " handlers started";
  // A caller beside them is answered while they all still run.
  EXPECT_EQ(Exchange("orvikIdle\n"), "200\n\n\r");
  EXPECT_EQ(running.load(), holders);
  {
    std::lock_guard<std::mutex> g(lock);
    release = true;
  }
  released.notify_all();
  for (auto& c : clients) {
    std::string error;
    EXPECT_EQ(c->ReadReply(5000, &error), "200\nreleased\n\r") << error;
  }
  clients.clear();
  // Once nobody waits, the threads started for the flood end.
  int threadsAfter = 0;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        threadsAfter = ProcessThreads();
        return threadsAfter <= threadsBefore;
      },
      milliseconds(5000)))
      << threadsBefore << " threads before the callers, " << threadsAfter << " after";
}

TEST_F(PassiveConnectionTest, ManagementNeedsPermissionAndAddress) {
  EXPECT_EQ(Exchange("QUIT\n"), "600\nOperation is not allowed\n\r");
  EXPECT_EQ(Exchange("UpgradeCode\n60000\n01012020000000\norvik.exe\n"),
            "600\nOperation is not allowed\n\r");
  ChangeSettings([](TAgentSettings& s) {
    s.AllowManage = true;
    s.ManageAddr = "127.0.0.2";
  });
  EXPECT_EQ(Exchange("QUIT\n"), "600\nOperation is not allowed\n\r");
  EXPECT_EQ(FHost->FQuits.load(), 0);
  // The requests are set once the reply has gone out.
  EXPECT_EQ(Exchange("QUIT\n", "127.0.0.2"), "200\nOk\n\r");
  EXPECT_TRUE(test::WaitUntil([&] { return FHost->FQuits.load() == 1; }, milliseconds(5000)));
  EXPECT_EQ(Exchange("ReloadApp\n", "127.0.0.2"), "200\nOk\n\r");
  EXPECT_TRUE(test::WaitUntil([&] { return FHost->FRestarts.load() == 1; }, milliseconds(5000)));
  auto settings = Exchange("GetSettings\n", "127.0.0.2");
  EXPECT_NE(settings.value_or("").find("\nAllowRManage=1\n"), std::string::npos);

  // "SetSettings" saves the file; "ReloadCfg" reads it back without the save-stamp check.
  EXPECT_EQ(Exchange("SetSettings\nComment=from the wire\nIPFiltering=0\n", "127.0.0.2"),
            "200\n\n\r");
  EXPECT_EQ(AgentSettings()->Comment, "from the wire");
  platform::TIniFile(SettingsFileName()).WriteString("Basic", "Comment", "edited by hand");
  EXPECT_EQ(Exchange("ReloadCfg\n", "127.0.0.2"), "200\nOk\n\r");
  EXPECT_EQ(AgentSettings()->Comment, "edited by hand");
}

TEST_F(PassiveConnectionTest, AddressFilterCountsAndLogsRefusedCallers) {
  ChangeSettings([](TAgentSettings& s) {
    s.FilterActive = true;
    s.FilterList = "127.0.0.2";
    s.FilterMarks = "1";
    s.AllowedAddrText = BuildAllowedAddrText(s.FilterMarks, s.FilterList);
  });
  EXPECT_EQ(Exchange("orvikIdle", "127.0.0.2"), "200\n\n\r");
  EXPECT_TRUE(FHost->HasLine("Connection from 127.0.0.2 .. Accepted"));

  PassiveClient refused;
  ASSERT_TRUE(refused.Connect(FPort, "127.0.0.1", "127.0.0.3"));
  ASSERT_TRUE(refused.Send(Request("orvikIdle")));
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_EQ(AgentStatusSnapshot().Failed, 1);
  EXPECT_TRUE(FHost->HasLine("Connection from 127.0.0.3 .. Rejected"));
  EXPECT_TRUE(LogHas("127.0.0.3\tConnection rejected"));

  // A changed filter applies to the next caller without reopening.
  ChangeSettings([](TAgentSettings& s) { s.FilterActive = false; });
  EXPECT_EQ(Exchange("orvikIdle", "127.0.0.3"), "200\n\n\r");
}

TEST_F(PassiveConnectionTest, IdleLimitIsInMilliseconds) {
  ChangeSettings([](TAgentSettings& s) { s.Timeout = 300; });
  PassiveClient silent;
  ASSERT_TRUE(silent.Connect(FPort));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosed(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  ChangeSettings([](TAgentSettings& s) { s.Timeout = 0; });
  PassiveClient kept;
  ASSERT_TRUE(kept.Connect(FPort));
  EXPECT_FALSE(kept.WaitClosed(800));
}

TEST_F(PassiveConnectionTest, EmptyPasswordAnswersNothingAndSaysWhyOnce) {
  ChangeSettings([](TAgentSettings& s) { s.Password.clear(); });
  PassiveRequest r = Request("orvikIdle", 3, 19);
  r.password.clear();
  ExpectClosedWithoutReply(peer::BuildPassiveRequest(r));
  ExpectClosedWithoutReply(peer::BuildPassiveRequest(r));
  ASSERT_TRUE(LogHas("the agent password is empty"));
  const std::string log = Log();
  EXPECT_EQ(log.find("the agent password is empty"), log.rfind("the agent password is empty"));
}

TEST_F(PassiveConnectionTest, DiscoveryHandshakeAndFrames) {
  const std::string zeros = "0000000000000000";
  PassiveClient first;
  ASSERT_TRUE(first.Connect(FPort));
  ASSERT_TRUE(first.Send(Request("nmgetinit\nA\n", 5, 18)));
  EXPECT_EQ(first.ReadReply(), "200\n" + zeros + "\n" + zeros + "\n\r");
  EXPECT_FALSE(first.WaitClosed(300));
  ASSERT_TRUE(test::WaitUntil([] { return DiscoveryConnection() != nullptr; }, milliseconds(2000)));

  // Later frames use the reply cipher of the handshake and keep the connection.
  ASSERT_TRUE(first.SendFrame("nmgetinit\nA\n"));
  EXPECT_EQ(first.ReadReply(), "200\n" + zeros + "\n" + zeros + "\n\r");
  ASSERT_TRUE(first.SendFrame("orvikIdle"));
  EXPECT_EQ(first.ReadReply(), "200\n\n\r");
  ASSERT_TRUE(first.SendFrame("nmscanon\n"));
  EXPECT_TRUE(
      test::WaitUntil([&] { return FHost->HasLine("0 LANs for discovery"); }, milliseconds(5000)));

  passive::RelayNextLan(7);
  EXPECT_EQ(first.ReadReply(), "orviknetGetLAN\n7\n\r");
  passive::RelayHostResult("stale result", linkutil::NowDateTime() - 6.0 / 86400.0);
  passive::RelayHostResult("fresh result", linkutil::NowDateTime());
  EXPECT_EQ(first.ReadReply(), "fresh result");
  passive::RelayLanScanned(*FHost, "lan status", 1.5, 4);
  EXPECT_EQ(first.ReadReply(), "lan status");
  EXPECT_TRUE(FHost->HasLine("LAN scanned, test time: 1.5 sec, 4 threads"));

  // Another client id is refused; a discovery command elsewhere misses the handshake.
  EXPECT_EQ(Exchange("nmgetinit\nB\n"), "300\nNetworkDiscovery connection already established\n\r");
  EXPECT_EQ(Exchange("nmscanon\n"), "300\ndiscovery handshake missed\n\r");
  EXPECT_FALSE(first.WaitClosed(200));

  // An empty client id takes the discovery connection over and the first one is closed.
  PassiveClient second;
  ASSERT_TRUE(second.Connect(FPort));
  ASSERT_TRUE(second.Send(Request("nmgetinit\n\n", 6, 19)));
  EXPECT_EQ(second.ReadReply(), "200\n" + zeros + "\n" + zeros + "\n\r");
  EXPECT_TRUE(first.WaitClosed());
  second.Close();
  EXPECT_TRUE(test::WaitUntil([] { return DiscoveryConnection() == nullptr; }, milliseconds(5000)));
}

}  // namespace
}  // namespace orvik
