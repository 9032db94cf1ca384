// The links, the dispatcher and the workers in process, against the fake server on loopback.
#include "active/outgoing_links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "active/dispatcher.h"
#include "active/workers.h"
#include "core/agent_log.h"
#include "core/handlers.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "peer/peer_crypto.h"
#include "peer/peer_server.h"
#include "platform/main_loop.h"
#include "support/proc.h"

using namespace orvik;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The main loop in a thread of its own, settings with short times, logs in a temporary folder.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolder(dir.Path());
    TAgentSettings s;
    s.agentName = "unit";
    s.Password = "pw";
    s.IdleCmdInterval = 30;
    s.VRErrorReconnect = 1;
    s.IOErrorReconnect = 1;
    s.LogSuccess = true;
    PublishAgentSettings(s);
    loop = std::thread([] { platform::MainLoop().Run(); });
    ASSERT_TRUE(test::WaitUntil([] { return platform::MainLoop().Running(); }, 10s));
  }

  void TearDown() override {
    if (link) link->Terminate();
    SetLinks(nullptr, nullptr);
    WaitForWorkers(10s);
    platform::MainLoop().Stop();
    if (loop.joinable()) loop.join();
    ClearRegisteredHandlers();
    QuitRequestTime = 0;
  }

  // Starts a link to a fresh fake peer and waits for its login.
  void Open(bool manager = false, const std::string& firstReply = "", bool waitLogin = true) {
    PeerServerOptions o;
    o.password = "pw";
    o.manager = manager;
    o.firstReply = firstReply;
    peer = std::make_unique<PeerServer>(o);
    link = std::make_shared<TVRClient>(manager);
    if (!manager) SetLinks(link, nullptr);
    link->Start();
    link->Connect("127.0.0.1", peer->Port(), 3000, "unit", "pw");
    if (waitLogin) {
      ASSERT_TRUE(peer->WaitAcceptedLogins(1, 20s));
      ASSERT_TRUE(test::WaitUntil([&] { return link->IsConnected(); }, 10s));
    }
  }

  std::string Log() {
    std::ifstream in(dir.File("log.txt"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  bool WaitLog(const std::string& text) {
    return test::WaitUntil([&] { return Log().find(text) != std::string::npos; }, 20s);
  }

  // Sends a request and waits for the first message from then on that starts with prefix.
  std::optional<PeerMessage> Ask(const std::string& request, const std::string& prefix) {
    std::size_t from = peer->Messages().size();
    EXPECT_TRUE(peer->Send(request));
    return peer->WaitMessage([&](const std::string& m) { return StartsWith(m, prefix); }, 20s,
                             from);
  }

  test::TempDir dir{"orvik-link"};
  std::thread loop;
  std::unique_ptr<PeerServer> peer;
  std::shared_ptr<TVRClient> link;
};

}  // namespace

TEST(LinkRules, ReconnectTimeAndBatchDue) {
  const double now = 46000.5, minute = 1.0 / 1440;
  EXPECT_TRUE(TVRClient::LoginDue(now, now - minute, false, false));
  EXPECT_FALSE(TVRClient::LoginDue(now, now + 5 * minute, false, false));
  EXPECT_TRUE(TVRClient::LoginDue(now, now + 7 * minute, false, false));  // clock set back
  EXPECT_FALSE(TVRClient::LoginDue(now, 0, false, false));
  EXPECT_FALSE(TVRClient::LoginDue(now, now - minute, true, false));
  EXPECT_TRUE(TVRClient::LoginDue(now, 0, true, true));

  const double half = kBatchWait;
  EXPECT_TRUE(TVRClient::QueueDue(100, 2, now, now));                // at most two tests: at once
  EXPECT_FALSE(TVRClient::QueueDue(100, 3, now - 0.6 * half, now));  // 0.3 s: waits
  EXPECT_TRUE(TVRClient::QueueDue(100, 3, now - 1.1 * half, now));   // 0.55 s: due
  EXPECT_TRUE(TVRClient::QueueDue(8193, 3, now, now));               // over 8192 bytes
  EXPECT_TRUE(TVRClient::QueueDue(100, 3, 1.0, now));  // a direct reply: the whole queue
  EXPECT_FALSE(TVRClient::QueueDue(0, 0, 1.0, now));
}

TEST(ParseRequests, TestAndActionHeaders) {
  std::string p = TestRequest(-5, 0x0A000001, "TEST-TextLog3", "line1\nline2");
  p.erase(0, 10);  // the command line
  std::string name;
  std::int32_t id = 0;
  std::uint32_t host = 0;
  EXPECT_EQ(ParseTestRequest(p, name, id, host), 37);
  EXPECT_EQ(name, "TEST-TextLog3");
  EXPECT_EQ(id, -5);
  EXPECT_EQ(host, 0x0A000001u);
  EXPECT_EQ(p, "line1\nline2");

  struct {
    std::string name;
    int code;
  } cases[] = {{"TEST-Nope", -1}, {"TEST_X", -1}, {"PING", -2}};
  for (const auto& c : cases) {
    std::string q = TestRequest(1, 0, c.name, "x").substr(10);
    std::string before = q;
    EXPECT_EQ(ParseTestRequest(q, name, id, host), c.code) << c.name;
    if (c.code == -2) {
      EXPECT_EQ(q, before);
    }
  }
  std::string tooShort = std::string(11, 'x');
  EXPECT_EQ(ParseTestRequest(tooShort, name, id, host), -2);

  std::string a = "1\n-2\n3\nReboot it\n1\nACT-Reboot\nparam\n";
  std::int32_t i1, i2, i3;
  bool flag = false;
  EXPECT_EQ(ParseActionRequest(a, i1, i2, i3, name, flag), 12);
  EXPECT_EQ(i2, -2);
  EXPECT_EQ(name, "Reboot it");
  EXPECT_TRUE(flag);
  EXPECT_EQ(a, "param\n");
  std::string bad = "x\n2\n3\nn\n1\nACT-Reboot\n";
  EXPECT_EQ(ParseActionRequest(bad, i1, i2, i3, name, flag), -2);
  std::string unknown = "1\n2\n3\nn\n0\nACT-Nope\n";
  EXPECT_EQ(ParseActionRequest(unknown, i1, i2, i3, name, flag), -1);
}

TEST(ResultMessages, LayoutsOfTheThreeResults) {
  EXPECT_EQ(TestResultMessage(9, "600\nno"),
            std::string("orvikcTestResults\n\x01\0\0\0\x06\0\0\0\x09\0\0\0", 30) + "600\nno\n\r");
  EXPECT_EQ(ActionResultMessage(false, 1, 2, 3, "Reb", "200\nok"),
            "orvikcActionRes\n0\n1\n2\n3\nReb\n200\nok\n\r");
  EXPECT_EQ(ServiceResultMessage(4, 5, ""), "GUISReply\n4\n5\n500\nnot implemented\n\r");
  EXPECT_EQ(TestKindIndex(198), 0);
  EXPECT_EQ(TestKindIndex(165), 20);
  EXPECT_FALSE(ReportsToDiscovery(1));
  EXPECT_TRUE(ReportsToDiscovery(0));
  EXPECT_TRUE(ReportsToDiscovery(164));
}

TEST_F(LinkTest, LoginCarriesTheInitTextAndTheDispatcherAnswers) {
  Open();
  const std::string init = peer->Logins()[0].initText;
  EXPECT_TRUE(StartsWith(init, "orvikcInit\nLastUpdateTime = "));
  EXPECT_NE(init.find("\norviknetSNMPsTM = 0000000000000000\n\r"), std::string::npos);
  EXPECT_TRUE(WaitLog("\tunit\tConnected to VR\r\n"));

  auto r = Ask("  GetInfo \r\nignored", "200\nAgentName");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text.substr(r->text.size() - 3), "\n\n\r");
  EXPECT_TRUE(Ask("QUIT\n", "600\nOperation is not allowed\n\r"));
  EXPECT_TRUE(WaitLog("Not allowed management operation"));
  EXPECT_EQ(QuitRequestTime.load(), 0.0);

  peer->Send("hello world\n");
  EXPECT_TRUE(WaitLog("Unknown command received: \"hello%20world\""));
  peer->Send("500\nWhatever\n");
  EXPECT_TRUE(WaitLog("Vireon`s response: Wrong Command"));
  // Unknown commands are counted together within a minute: the count so far is written first,
  // so that the next one is named again.
  FlushAgentLogRepeats(true);
  peer->Send(TestRequest(1, 0, "PING", ""));
  EXPECT_TRUE(WaitLog("Unknown command received: \"TESTWrap1\""));
  FlushAgentLogRepeats(true);
  peer->Send("ACTWrap1\nx\n2\n3\nn\n1\nACT-Reboot\n");
  EXPECT_TRUE(WaitLog("Unknown command received: \"ACTWrap1\""));
  auto act = Ask("ACTWrap1\n1\n2\n3\nMy act\n1\nACT-Nope\n", "orvikcActionRes\n");
  ASSERT_TRUE(act);
  EXPECT_EQ(act->text, "orvikcActionRes\n1\n1\n2\n3\nMy act\n501\nAction not implemented\n\r");
  auto svc = Ask("guisrequest\n8\n9\nNoSuchList\n", "GUISReply\n8\n9\n");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->text, "GUISReply\n8\n9\n500\nnot implemented\n\r");
  // Two frames in one send are both dispatched; a frame split inside its length prefix waits.
  LinkCipher cipher(peer->Logins()[0].sessionKey);
  std::string two = cipher.SealFrame("guisrequest\n1\n1\nGetInfo\n") +
                    cipher.SealFrame("guisrequest\n2\n2\nGetInfo\n");
  std::size_t from = peer->Messages().size();
  peer->SendRaw(two.substr(0, two.size() / 2 + 2));
  std::this_thread::sleep_for(100ms);
  peer->SendRaw(two.substr(two.size() / 2 + 2));
  EXPECT_TRUE(
      peer->WaitMessage([](auto& m) { return StartsWith(m, "GUISReply\n2\n2\n200"); }, 20s, from));
  EXPECT_TRUE(
      peer->WaitMessage([](auto& m) { return StartsWith(m, "GUISReply\n1\n1\n200"); }, 20s, from));
}

TEST_F(LinkTest, FirstRepliesThatRefuseTheLogin) {
  struct {
    bool manager;
    std::string first;
    std::string logged;
  } cases[] = {
      {false, "orvikManIdle\n",
       "Unexpected connection to Orvik Manager instead of VR (config error). Please verify "
       "Orvik settings."},
      {true, "orvikIdle\n01012026000000",
       "Unexpected connection to VR instead of Orvik Manager (config error). Please verify Orvik "
       "settings. (Orvik Manager)"},
      {false, "300\nServer is busy\n", "\tServer is busy\r\n"},
      {false, "602\n", "Connection error: 602\r\n"},
      {false, "200\nOk\n", "Connection error: Wrong reply packet received"},
  };
  for (const auto& c : cases) {
    Open(c.manager, c.first, false);
    EXPECT_TRUE(WaitLog(c.logged)) << c.first << "\n" << Log();
    EXPECT_FALSE(link->IsConnected());
    link->Terminate();
    link.reset();
  }
  EXPECT_GE(AgentStatusSnapshot().Failed, 4);
}

TEST_F(LinkTest, ManyRunningTestsBatchTheirResults) {
  std::atomic<int> release{0};
  RegisterTestHandler(0, [&](std::string& reply, const std::string& params, TTestHostRec&) {
    int n = std::stoi(params);
    while (release.load() < n) std::this_thread::sleep_for(1ms);
    reply = "200\nok " + params;
  });
  Open();
  for (int i = 1; i <= 6; ++i) peer->Send(TestRequest(i, 0, "TEST-Ping", std::to_string(i)));
  ASSERT_TRUE(test::WaitUntil([] { return TestsRunning.load() == 6; }, 20s));
  auto readOf = [&](const std::string& text) -> std::size_t {
    auto m = peer->WaitMessage([&](auto& t) { return t.find(text) != std::string::npos; }, 20s);
    return m ? m->readNo : 0;
  };
  // Results 1 and 2 are queued 100 ms apart while four or more tests run: they share one send.
  // (A worker counts itself out only after it queued its result.)
  release = 1;
  ASSERT_TRUE(test::WaitUntil([] { return TestsRunning.load() == 5; }, 20s));
  auto first = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  release = 2;
  ASSERT_TRUE(test::WaitUntil([] { return TestsRunning.load() == 4; }, 20s));
  bool inWindow = std::chrono::steady_clock::now() - first < 400ms;
  std::size_t r1 = readOf("ok 1"), r2 = readOf("ok 2");
  ASSERT_NE(r1, 0u);
  if (inWindow) {
    EXPECT_EQ(r1, r2) << "results 1 and 2 were sent apart";
  }

  // A direct reply takes a held result with it at once.
  release = 3;
  ASSERT_TRUE(test::WaitUntil([] { return TestsRunning.load() == 3; }, 20s));
  auto queued = std::chrono::steady_clock::now();
  std::size_t from = peer->Messages().size();
  peer->Send("GetInfo\n");
  std::size_t info = 0;
  if (auto m =
          peer->WaitMessage([](auto& t) { return StartsWith(t, "200\nAgentName"); }, 20s, from))
    info = m->readNo;
  bool quick = std::chrono::steady_clock::now() - queued < 400ms;
  if (quick) {
    EXPECT_EQ(readOf("ok 3"), info);
  }
  release = 6;
  auto last = peer->WaitMessage([](auto& m) { return m.find("ok 6") != std::string::npos; }, 20s);
  ASSERT_TRUE(last);
  auto decoded = DecodeTestResult(last->text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, 6);
}

TEST_F(LinkTest, NewAddressPrefixAndEmptyReplies) {
  RegisterTestHandler(26, [](std::string& reply, const std::string&, TTestHostRec& h) {
    h.NewIP = 0xC0A80001;
    reply = "200\nresolved";
  });
  RegisterTestHandler(33,
                      [](std::string& reply, const std::string&, TTestHostRec&) { reply.clear(); });
  Open();
  std::size_t from = peer->Messages().size();
  peer->Send(TestRequest(3, 0, "TEST-UDP", ""));
  peer->Send(TestRequest(4, 0, "TEST-DNS", ""));
  auto m = peer->WaitMessage([](auto& t) { return StartsWith(t, "orvikcTestResults"); }, 20s, from);
  ASSERT_TRUE(m);
  auto r = DecodeTestResult(m->text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 4);  // the empty reply of test 3 produced no message
  EXPECT_EQ(r->reply, "201\n3232235521\n200\nresolved");
}

TEST_F(LinkTest, ReconnectsAfterTheServerDropsAndKeepsQueuedResults) {
  Open();
  peer->Drop();
  ASSERT_TRUE(peer->WaitAcceptedLogins(2, 20s));
  EXPECT_TRUE(WaitLog("Connected to VR"));
  // Frames longer than any link frame reset the link.
  std::size_t closed = peer->ClosedConnections();
  peer->SendRaw(std::string("\x00\x00\x00\x05", 4));
  EXPECT_TRUE(WaitLog("Decode error: invalid frame length 83886080"));
  EXPECT_TRUE(peer->WaitClosed(closed + 1, 20s));
  ASSERT_TRUE(peer->WaitAcceptedLogins(3, 20s));
}

// A result that a worker queues while the link is logging in again, after the login has found
// the queue empty, reaches the server: the login keeps the session key it was enciphered with.
TEST_F(LinkTest, AResultQueuedDuringALoginIsReadable) {
  Open();
  static std::atomic<int> queued{0};
  queued = 0;
  SetLoginBuiltHook([](TVRClient& client) {
    if (queued.exchange(1) == 0) client.QueueReply("GUISReply\n7\n6\nqueued during the login\n\r");
  });
  struct Unhook {
    ~Unhook() { SetLoginBuiltHook(nullptr); }
  } unhook;
  const std::size_t from = peer->Messages().size();
  peer->Drop();
  ASSERT_TRUE(peer->WaitAcceptedLogins(2, 20s));
  EXPECT_EQ(queued.load(), 1);
  EXPECT_EQ(peer->Logins()[1].sessionKey, peer->Logins()[0].sessionKey);
  EXPECT_TRUE(peer->WaitMessage(
      [](const std::string& m) { return m == "GUISReply\n7\n6\nqueued during the login\n\r"; }, 20s,
      from));
}

TEST_F(LinkTest, WorkersThatOutliveTheLinksAndTheLoopTouchNothingFreed) {
  std::atomic<bool> go{false};
  RegisterTestHandler(0, [&](std::string& reply, const std::string&, TTestHostRec&) {
    while (!go) std::this_thread::sleep_for(1ms);
    reply = "200\nlate";
  });
  Open();
  peer->Send(TestRequest(1, 0, "TEST-Ping", ""));
  ASSERT_TRUE(test::WaitUntil([] { return TestsRunning.load() == 1; }, 20s));
  // Program end: the links go, the main loop stops, then the worker finishes.
  link->Terminate();
  SetLinks(nullptr, nullptr);
  link.reset();
  peer.reset();
  platform::MainLoop().Stop();
  loop.join();
  go = true;
  EXPECT_TRUE(WaitForWorkers(20s));
  EXPECT_EQ(TestsRunning.load(), 0);
}

TEST_F(LinkTest, DiscoveryEventsAreRelayedToTheServer) {
  Open();
  const double now = 46000.5, second = 1.0 / 86400;
  std::size_t from = peer->Messages().size();
  RelayHostResult("orviknetHostRes\nold\n\r", now - 6 * second, now);
  RelayHostResult("orviknetHostRes\nfresh\n\r", now - 4 * second, now);
  RelayNextLan(12);
  ASSERT_TRUE(peer->WaitMessage([](auto& m) { return m == "orviknetGetLAN\n12\n\r"; }, 20s, from));
  auto msgs = peer->Messages();
  std::vector<std::string> texts;
  for (std::size_t i = from; i < msgs.size(); ++i) texts.push_back(msgs[i].text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"orviknetHostRes\nfresh\n\r", "orviknetGetLAN\n12\n\r"}));
}

TEST_F(LinkTest, RawModeHandsBytesToTheReceiverUntilItFails) {
  Open();
  std::mutex lock;
  std::string got;
  link->SetRawReceiver([&](const std::string& chunk) {
    if (chunk.find("bad") != std::string::npos) throw std::runtime_error("boom");
    std::lock_guard<std::mutex> g(lock);
    got += chunk;
  });
  EXPECT_TRUE(link->Upgrading());
  peer->SendRaw(std::string("\x00\x01raw", 5));
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(lock);
        return got == std::string("\x00\x01raw", 5);
      },
      20s));
  peer->SendRaw("bad");
  // The failure ends raw mode and the link; the reply goes out after the next login.
  ASSERT_TRUE(peer->WaitAcceptedLogins(2, 20s));
  EXPECT_TRUE(peer->WaitMessage([](auto& m) { return m == "300\nboom\n\r"; }, 20s));
  EXPECT_FALSE(link->Upgrading());
}
