// The passive agent build/bin/orvik under hostile load: floods of idle, slow and oversized
// callers beside valid ones, and the connection limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "core/agent_log.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "passive/agent_thread.h"
#include "passive/passive_settings.h"
#include "peer/peer_crypto.h"
#include "peer/peer_passive_client.h"
#include "support/agent_process.h"
#include "support/proc.h"

namespace orvik {
namespace {

using peer::PassiveRequest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "load-pass";

// A raw connection to the agent (from the given loopback source address, or the system's
// choice), kept open until the agent closes it or the test ends.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* source = nullptr) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd >= 0 && source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(FFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(FFd);
        FFd = -1;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (FFd >= 0 && ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(FFd);
      FFd = -1;
    }
    FOpened = Clock::now();
  }
  ~RawConnection() {
    if (FFd >= 0) ::close(FFd);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int Fd() const { return FFd; }
  Clock::time_point Opened() const { return FOpened; }
  // False once the agent has closed the connection (or it never opened).
  bool Send(std::string_view bytes) {
    return FFd >= 0 &&
           ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Sends a whole request and waits for the agent's verdict: true when it closes the connection
  // without a byte of reply, false when a reply comes or nothing happens within the time.
  bool RefusedUnanswered(std::string_view request, milliseconds timeout) {
    if (FFd < 0) return false;
    // A send that the agent neither takes nor refuses fails after a while instead of hanging;
    // one that fails because the agent closed the connection is the refusal read below.
    const timeval patience{static_cast<time_t>(timeout.count() / 1000), 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    Send(request);
    const auto until = Clock::now() + timeout;
    pollfd p{FFd, POLLIN, 0};
    while (Clock::now() < until) {
      if (::poll(&p, 1, 50) < 0 && errno != EINTR) return false;
      char buf[256];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) return false;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
    return false;
  }

 private:
  int FFd = -1;
  Clock::time_point FOpened;
};

// Waits until the agent has closed each connection (end of stream or reset), or `enough` of
// them, at most timeout; the time each one was closed, measured from its opening (a negative
// count: still open).
std::vector<milliseconds> WaitAllClosed(const std::vector<RawConnection*>& conns,
                                        milliseconds timeout,
                                        std::size_t enough = static_cast<std::size_t>(-1)) {
  std::vector<milliseconds> closedAfter(conns.size(), milliseconds(-1));
  std::vector<pollfd> fds;
  for (const RawConnection* c : conns) fds.push_back({c->Fd(), POLLIN, 0});
  const auto until = Clock::now() + timeout;
  std::size_t open = conns.size();
  while (open > 0 && conns.size() - open < enough && Clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 50) < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[256];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      closedAfter[i] =
          std::chrono::duration_cast<milliseconds>(Clock::now() - conns[i]->Opened());
      fds[i].fd = -1;
      --open;
    }
  }
  return closedAfter;
}

// A field of /proc/PID/status in KiB ("VmRSS", the resident memory, or "VmHWM", its peak).
long StatusKiB(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}
long ResidentKiB(pid_t pid) { return StatusKiB(pid); }

// A request frame as a replay makes it of a frame seen once: the head and body of a real
// request, then filler up to `size` bytes, which its length field takes in. The agent decodes
// the request and ignores what follows its body.
std::string PaddedFrame(const PassiveRequest& request, std::size_t size) {
  std::string frame = peer::BuildPassiveRequest(request);
  frame.resize(size, '\x5a');
  return Int32ToLE(static_cast<std::int32_t>(size - 4)) + frame.substr(4);
}

class PassiveLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Hundreds of connections at once: this process needs the descriptors too.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  void SetUp() override {
    FPort = test::FreeLoopbackPort(SOCK_STREAM);
    SetProgramFolder(FDir.Path());
    SetSettingsLayout(PassiveSettingsLayout());
  }
  void TearDown() override {
    test::StopAgent(FAgent);
    SetSettingsLayout(ActiveSettingsLayout());
  }

  void WriteSettings(const std::function<void(TAgentSettings&)>& change = {}) {
    TAgentSettings s = *AgentSettings();
    s.Port = FPort;
    s.Password = kPassword;
    if (change) change(s);
    PublishAgentSettings(s);
    SaveAgentSettings();
  }
  // The agent as a service; descriptors: the most it may open, or 0 for the inherited limit.
  bool Start(int descriptors = 0) {
    std::vector<std::string> argv;
    if (descriptors > 0) {
      argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(descriptors)};
    }
    argv.push_back(std::string(ORVIK_BIN_DIR) + "/orvik");
    argv.push_back("/service");
    test::ChildOptions options;
    options.Env = FAgentEnv;
    options.Env["ORVIK_PROGRAM_FOLDER"] = FDir.Path();
    if (!FAgent.Start(argv, options)) return false;
    // A probing connection would take a connection slot and could be refused and counted.
    return test::WaitForTcpListener(FPort, milliseconds(10000));
  }
  PassiveRequest Request(const std::string& text, int mode = 5) {
    PassiveRequest r;
    r.mode = mode;
    r.cipher = peer::kAes;
    r.password = kPassword;
    r.text = text;
    return r;
  }
  std::string Log() {
    std::ifstream in(FDir.File("log.txt"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Line n of a GetInfo reply, asked until one is answered. A refused caller sees its connection
  // closed or reset, on the send or the read. A caller that gave up while it still waited in the
  // listen queue is refused (and counted) when the agent accepts it later, on a busy machine.
  std::string InfoLine(int n, int* refused, int* timedOut) {
    std::string line;
    test::WaitUntil(
        [&] {
          std::string error;
          auto info = peer::PassiveExchange(FPort, Request("GetInfo\n"), "", &error, 2000);
          if (info) line = GetLineN(*info, n, false);
          if (!info) ++*(error == "time-out" ? timedOut : refused);
          return info.has_value();
        },
        milliseconds(10000));
    return line;
  }

  // Freed blocks go back at once, so that the agent's resident memory shows what it holds.
  void MeasureMemory() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    FAgentEnv["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  }
  // Opens as many connection threads as a flood of `callers` will use, so that the measure
  // after it does not count their stacks.
  void WarmThreads(int callers) {
    std::vector<std::unique_ptr<RawConnection>> warm;
    for (int i = 0; i < callers; ++i) warm.push_back(std::make_unique<RawConnection>(FPort));
    for (auto& c : warm) c->Send(peer::BuildPassiveRequest(Request("orvikIdle")));
    std::vector<RawConnection*> all;
    for (auto& c : warm) all.push_back(c.get());
    for (milliseconds t : WaitAllClosed(all, milliseconds(10000))) ASSERT_GE(t.count(), 0);
  }

  test::TempDir FDir{"passive-load"};
  test::ChildProcess FAgent;
  std::map<std::string, std::string> FAgentEnv;
  int FPort = 0;
};

TEST_F(PassiveLoadTest, SlowAndSilentCallersAreDroppedAtTheDeadlineWhileValidOnesAreServed) {
  // Long enough that the flood's 600 connections are open well within it on a slow machine.
  constexpr int kTimeoutMs = 10000;
  constexpr int kEach = 300;
  WriteSettings([](TAgentSettings& s) { s.Timeout = kTimeoutMs; });
  // A limit of descriptors that 600 connection threads with two descriptors each would exhaust.
  ASSERT_TRUE(Start(1024)) << FAgent.Output();

  const std::string frame = peer::BuildPassiveRequest(Request("orvikIdle"));
  std::vector<std::unique_ptr<RawConnection>> silent, slow;
  for (int i = 0; i < kEach; ++i) {
    silent.push_back(std::make_unique<RawConnection>(FPort));
    slow.push_back(std::make_unique<RawConnection>(FPort));
    ASSERT_GE(silent.back()->Fd(), 0);
    ASSERT_GE(slow.back()->Fd(), 0);
  }
  // The slow callers send a real request one byte a second; the agent must not wait for it.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (std::size_t k = 0; !stop.load() && k < frame.size(); ++k) {
      for (auto& c : slow) c->Send(frame.substr(k, 1));
      for (int t = 0; t < 20 && !stop.load(); ++t) std::this_thread::sleep_for(milliseconds(50));
    }
  });

  // Valid callers meanwhile: each is answered while the flood still holds its connections. The
  // first is asked however long the flood took to open.
  int answered = 0;
  milliseconds slowest{0};
  const auto floodEnds = silent.front()->Opened() + milliseconds(kTimeoutMs);
  do {
    const auto t0 = Clock::now();
    std::string error;
    auto reply = peer::PassiveExchange(FPort, Request("orvikIdle"), "", &error, 10000);
    if (reply != std::string("200\n\n\r")) {
      ADD_FAILURE() << "a valid caller was not served: " << error;
      break;
    }
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - t0));
    ++answered;
    std::this_thread::sleep_for(milliseconds(50));
  } while (Clock::now() + milliseconds(500) < floodEnds);
  EXPECT_GT(answered, 0);
  RecordProperty("slowest_valid_ms", static_cast<int>(slowest.count()));

  std::vector<RawConnection*> all;
  for (auto& c : silent) all.push_back(c.get());
  for (auto& c : slow) all.push_back(c.get());
  // Well before the slow callers' request could be complete (a byte a second).
  const auto closedAfter = WaitAllClosed(all, milliseconds(kTimeoutMs + 15000));
  stop = true;
  feeder.join();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const char* kind = i < silent.size() ? "silent" : "slow";
    EXPECT_GE(closedAfter[i].count(), kTimeoutMs - 50) << kind << " caller " << i;
    ASSERT_GE(closedAfter[i].count(), 0) << kind << " caller " << i << " was never dropped";
  }
  EXPECT_EQ(peer::PassiveExchange(FPort, Request("orvikIdle")), std::string("200\n\n\r"));
}

TEST_F(PassiveLoadTest, CallersAnnouncingHugeFramesLeaveMemoryWhereItWas) {
  WriteSettings();
  ASSERT_TRUE(Start()) << FAgent.Output();
  constexpr int kCallers = 16;
  ASSERT_NO_FATAL_FAILURE(WarmThreads(kCallers));
  const long before = ResidentKiB(FAgent.Pid());
  ASSERT_GT(before, 0);

  // Heads of 32 MiB frames: a mode-5 hash followed by a salt length that is never reached, a
  // wrong mode-6 hash, and mode 2, which proves nothing before its last byte.
  const std::string length = Int32ToLE(32 << 20);
  const std::string hash(56, '\x11');
  const std::string heads[] = {
      length + std::string("\x05\x13\x38\x00", 4) + hash + "\xff\xff",
      length + std::string("\x06\x13\x38\x00", 4) + hash + std::string("\x20\x00", 2) +
          std::string(32, 's'),
      length + std::string("\x02\x13", 2) + std::string(4, '\0'),
  };
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < kCallers; ++i) {
    senders.emplace_back([&, i] {
      RawConnection c(FPort);
      // A send that the agent neither takes nor refuses fails after a while instead of hanging.
      timeval patience{10, 0};
      ::setsockopt(c.Fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      if (!c.Send(heads[i % 3])) {
        ++refused;
        return;
      }
      const std::string chunk(64 << 10, '\x5a');
      for (int sent = 0; sent < 512; ++sent) {
        if (!c.Send(chunk)) {
          // Closed by the agent; a send that timed out means the agent kept the caller waiting.
          if (errno != EAGAIN && errno != EWOULDBLOCK) ++refused;
          return;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), kCallers);

  // Once the callers are gone, the agent holds no more than a few MiB beyond where it began.
  long after = 0;
  test::WaitUntil(
      [&] {
        after = ResidentKiB(FAgent.Pid());
        return after - before < 4096;
      },
      milliseconds(5000));
  RecordProperty("resident_growth_kib", static_cast<int>(after - before));
  EXPECT_LT(after - before, 8192) << "resident KiB before " << before << ", after " << after;
  EXPECT_NE(Log().find("Invalid request packet received"), std::string::npos);
  EXPECT_EQ(peer::PassiveExchange(FPort, Request("orvikIdle")), std::string("200\n\n\r"));
}

TEST_F(PassiveLoadTest, ReplayedHeadsOfHugeFramesShareOneBudgetAndLoneLargeRequestsLand) {
  WriteSettings([](TAgentSettings& s) {
    s.Timeout = 30000;  // room for the large sends on a loaded machine
    s.AllowUpdates = true;
    s.UpdateAddr = "127.0.0.1";
  });
  MeasureMemory();
  ASSERT_TRUE(Start()) << FAgent.Output();
  constexpr int kCallers = 16;
  ASSERT_NO_FATAL_FAILURE(WarmThreads(kCallers));
  const long before = StatusKiB(FAgent.Pid());
  ASSERT_GT(before, 0);

  // One proven request, replayed by every caller at once, each from an address of its own, with
  // a body padded to the largest frame the agent takes. Whoever the budget takes is answered;
  // the others are closed unread.
  const std::string frame = PaddedFrame(Request("orvikIdle"), kMaxRequestFrame);
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const std::string source = "127.0.1." + std::to_string(i + 1);
      RawConnection c(FPort, source.c_str());
      // A send that the agent neither takes nor refuses fails after a while instead of hanging.
      timeval patience{20, 0};
      ::setsockopt(c.Fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      c.Send(frame);
      std::string reply;
      const auto until = Clock::now() + milliseconds(30000);
      pollfd p{c.Fd(), POLLIN, 0};
      while (Clock::now() < until && ::poll(&p, 1, 100) >= 0) {
        char buf[256];
        ssize_t n = ::recv(c.Fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          ++(reply.empty() ? refused : answered);
          return;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered + refused, kCallers) << "callers neither answered nor closed";
  EXPECT_GE(answered.load(), 1);
  if (refused > 0) {
    EXPECT_NE(Log().find("Request refused: too many large request bytes are waiting"),
              std::string::npos);
  }
  const long grown = StatusKiB(FAgent.Pid(), "VmHWM") - before;
  RecordProperty("peak_growth_kib", static_cast<int>(grown));
  EXPECT_LT(grown * 1024, static_cast<long>(kLargeFrameBudget + (40u << 20)))
      << "peak resident KiB grew by " << grown;

  // Alone, a large request is read whole, deciphered and answered.
  const std::string large(20 << 20, 'p');
  std::string error;
  EXPECT_EQ(peer::PassiveExchange(FPort, Request("orvikIdle\n" + large), "", &error, 30000),
            std::string("200\n\n\r"))
      << error;
  // So is the largest upload the agent takes, whose file follows its command unframed.
  std::string image = "#!/bin/sh\n";
  image.resize(20971519, '#');
  peer::PassiveClient c;
  ASSERT_TRUE(c.Connect(FPort));
  ASSERT_TRUE(c.Send(Request("UpgradeOrvikCfg\n20971519\n14122026103000\norvik_cfg")));
  ASSERT_EQ(c.ReadReply(10000).value_or("(no reply)"), "200\n\n\r");
  ASSERT_TRUE(c.SendRaw(image + c.SealBare(peer::Digest(peer::Hash::Md5, image))));
  EXPECT_EQ(c.ReadReply(30000).value_or("(no reply)"), "200\n\r");
  std::ifstream copied(FDir.File("orvik_cfg"), std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copied), {}) == image);
}

TEST_F(PassiveLoadTest, AStalledDiscoveryFrameEndsAtTheTimeoutAndGivesBackItsShare) {
  constexpr int kTimeoutMs = 5000;
  WriteSettings([](TAgentSettings& s) { s.Timeout = kTimeoutMs; });
  ASSERT_TRUE(Start()) << FAgent.Output();
  const std::string large(20 << 20, 'p');
  // A sound 20 MiB request of another caller: true when it is answered.
  const auto otherCallerAnswered = [&] {
    std::string error;
    auto reply =
        peer::PassiveExchange(FPort, Request("orvikIdle\n" + large), "127.0.0.2", &error, 30000);
    return reply == std::string("200\n\n\r");
  };

  // The other caller's request is sealed before any frame stalls, so that it reaches the agent
  // at once, whatever the sealing of 20 MiB costs on this machine.
  const std::string otherFrame = peer::BuildPassiveRequest(Request("orvikIdle\n" + large));
  const auto otherCallerRefused = [&] {
    RawConnection c(FPort, "127.0.0.2");
    return c.RefusedUnanswered(otherFrame, milliseconds(30000));
  };

  // A discovery connection announces the largest frame, sends 64 bytes of it and stalls. While
  // it holds its share, the other caller's request does not fit beside it. The agent gives no
  // sign that it has read the stalled head, so the other caller asks again until it is refused:
  // a request that came before that head took the share (and the head was refused, or charged
  // once the request was answered); one that came after the Timeout found the frame ended. A
  // stalled connection that the agent has closed is replaced by a new one.
  std::unique_ptr<peer::PassiveClient> stalled;
  Clock::time_point stalledAt;
  bool refused = false;
  for (int attempt = 0; attempt < 10 && !refused; ++attempt) {
    if (!stalled || stalled->WaitClosed(100)) {
      stalled = std::make_unique<peer::PassiveClient>();
      ASSERT_TRUE(stalled->Connect(FPort));
      ASSERT_TRUE(stalled->Send(Request("nmgetinit\nstaller\n")));
      ASSERT_EQ(stalled->ReadReply(30000).value_or("(no reply)").rfind("200\n", 0), 0u);
      ASSERT_TRUE(stalled->SendRaw(Int32ToLE(static_cast<std::int32_t>(kMaxRequestFrame)) +
                                   std::string(64, 's')));
      stalledAt = Clock::now();
    }
    refused = otherCallerRefused();
  }
  ASSERT_TRUE(refused) << "the other caller's request was answered beside the stalled frame";
  EXPECT_NE(Log().find("Request refused: too many large request bytes are waiting"),
            std::string::npos);

  // At the Timeout the stalled frame ends its connection and gives its share back.
  EXPECT_TRUE(stalled->WaitClosed(kTimeoutMs + 30000));
  EXPECT_GE(Clock::now() - stalledAt, milliseconds(kTimeoutMs - 100));
  EXPECT_TRUE(otherCallerAnswered());

  // The server's own handshake, with another client id, is not refused for the ended one.
  peer::PassiveClient server;
  ASSERT_TRUE(server.Connect(FPort));
  ASSERT_TRUE(server.Send(Request("nmgetinit\nserver\n")));
  ASSERT_EQ(server.ReadReply(30000).value_or("(no reply)").rfind("200\n", 0), 0u);
  // A discovery connection that waits between frames has no limit ...
  EXPECT_FALSE(server.WaitClosed(kTimeoutMs + 500));
  // ... and a slow but sound frame that completes within the Timeout is served, as is the next
  // one: each gives its share back once handled. Its pieces come a pause apart, 1.5 s in all;
  // the rest of the Timeout is room for the transfer itself (about 0.25 s on a loaded machine).
  const std::string frame =
      peer::ReplyCipher(peer::kAes, kPassword, {}).SealFrame("orvikIdle\n" + large);
  constexpr int kPieces = 10;
  constexpr milliseconds kGap(150);
  const std::size_t piece = frame.size() / kPieces + 1;
  for (std::size_t at = 0; at < frame.size(); at += piece) {
    ASSERT_TRUE(server.SendRaw(std::string_view(frame).substr(at, piece)));
    std::this_thread::sleep_for(kGap);
  }
  EXPECT_EQ(server.ReadReply(30000).value_or("(no reply)"), "200\n\n\r");
  ASSERT_TRUE(server.SendRaw(frame));
  EXPECT_EQ(server.ReadReply(30000).value_or("(no reply)"), "200\n\n\r");
  EXPECT_TRUE(otherCallerAnswered());
  EXPECT_FALSE(server.WaitClosed(100));
}

TEST_F(PassiveLoadTest, AReplayerOfOneAddressCannotKeepOtherCallersLargeRequestsRefused) {
  constexpr int kTimeoutMs = 3000;
  WriteSettings([](TAgentSettings& s) { s.Timeout = kTimeoutMs; });
  ASSERT_TRUE(Start()) << FAgent.Output();

  // A captured request replayed with its length raised to 8 MiB: five of them would take the
  // whole share of large requests. The replayer keeps six connections from 127.0.0.1 that send
  // the head and wait; each one the agent closes (refused, or ended at the Timeout) is opened
  // again at once.
  const std::string head =
      Int32ToLE((8 << 20) - 4) + peer::BuildPassiveRequest(Request("orvikIdle")).substr(4);
  std::atomic<bool> stop{false};
  std::vector<std::thread> replayer;
  // The replay ends with the test, also when an assertion ends the test early.
  struct TEndReplay {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~TEndReplay() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } endReplay{stop, replayer};
  const auto replayEnds = Clock::now() + milliseconds(120000);  // the test's own bound
  for (int i = 0; i < 6; ++i) {
    replayer.emplace_back([&] {
      while (!stop.load() && Clock::now() < replayEnds) {
        RawConnection c(FPort);
        if (c.Send(head)) {
          pollfd p{c.Fd(), POLLIN, 0};
          while (!stop.load() && ::poll(&p, 1, 50) == 0) {
          }
        }
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return Log().find("Request refused: another large request from this address") !=
               std::string::npos;
      },
      milliseconds(30000)));

  // Over two rounds of the replay, every 1 MiB request of another caller is answered: at least
  // five of them, however long each one takes on this machine.
  const std::string oneMiB(1 << 20, 'p');
  int answered = 0, asked = 0;
  std::string error;
  const auto until = Clock::now() + milliseconds(2 * kTimeoutMs);
  while (asked < 5 || Clock::now() < until) {
    auto reply =
        peer::PassiveExchange(FPort, Request("orvikIdle\n" + oneMiB), "127.0.0.2", &error, 30000);
    ++asked;
    if (reply == std::string("200\n\n\r")) ++answered;
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(answered, asked) << error;
}

TEST_F(PassiveLoadTest, ACallerBeyondTheConnectionLimitIsClosedAndCounted) {
  constexpr int kLimit = 4;
  WriteSettings([](TAgentSettings& s) {
    s.MaxConnections = kLimit;
    s.Timeout = 0;
  });
  ASSERT_TRUE(Start()) << FAgent.Output();

  std::vector<std::unique_ptr<RawConnection>> conns;
  std::vector<RawConnection*> all;
  for (int i = 0; i <= kLimit; ++i) {
    conns.push_back(std::make_unique<RawConnection>(FPort));
    ASSERT_GE(conns.back()->Fd(), 0);
    all.push_back(conns.back().get());
  }
  // Which one of them comes last to a thread is the agent's affair: exactly one is closed.
  // The first closure may take a while on a loaded machine; the others, held by threads that
  // wait without a time-out, must still be open a moment later.
  const auto isClosed = [](milliseconds t) { return t.count() >= 0; };
  auto closedAfter = WaitAllClosed(all, milliseconds(30000), 1);
  ASSERT_EQ(std::count_if(closedAfter.begin(), closedAfter.end(), isClosed), 1);
  std::vector<RawConnection*> stillOpen;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!isClosed(closedAfter[i])) stillOpen.push_back(all[i]);
  }
  closedAfter = WaitAllClosed(stillOpen, milliseconds(500));
  EXPECT_EQ(std::count_if(closedAfter.begin(), closedAfter.end(), isClosed), 0);
  conns.clear();
  // The agent may not have seen the others leave yet: a refused GetInfo is counted as well.
  int refused = 0, timedOut = 0;
  const std::string failed = InfoLine(10, &refused, &timedOut);
  const std::string prefix = "FailedConnections = ";
  ASSERT_EQ(failed.rfind(prefix, 0), 0u) << failed;
  const int count = std::stoi(failed.substr(prefix.size()));
  EXPECT_GE(count, 1 + refused) << failed;
  EXPECT_LE(count, 1 + refused + timedOut) << failed;
  EXPECT_NE(Log().find("Connection refused: 4 connections are open"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Two large requests at once from one address.

// Of two large requests sent at once from one address, the one that comes second is closed
// without a reply and named for what it is, however free the shared budget is; other addresses'
// large requests are served meanwhile, and the first is answered once it is whole.
TEST_F(PassiveLoadTest, ASecondLargeRequestFromOneAddressIsRefusedWithALineOfItsOwn) {
  WriteSettings([](TAgentSettings& s) { s.Timeout = 60000; });
  ASSERT_TRUE(Start()) << FAgent.Output();
  const std::string source = "127.0.0.5";
  const PassiveRequest large = Request("orvikIdle\n" + std::string(70000, 'p'));
  // Each sends all of its request but the last byte: the agent has read both lengths and
  // neither can be handled yet.
  peer::PassiveClient clients[2];
  std::string frames[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i].Connect(FPort, "127.0.0.1", source));
    frames[i] = clients[i].Prepare(large);
    ASSERT_TRUE(clients[i].SendRaw(std::string_view(frames[i]).substr(0, frames[i].size() - 1)));
  }
  // Which of them the agent reads second is its affair: that one is closed.
  int refused = -1;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (int i = 0; i < 2 && refused < 0; ++i) {
          if (clients[i].WaitClosed(20)) refused = i;
        }
        return refused >= 0;
      },
      milliseconds(30000)));
  const int held = 1 - refused;
  std::string error;
  EXPECT_FALSE(clients[refused].ReadReply(100, &error));
  const std::string own =
      "Request refused: another large request from this address is still being read or handled";
  EXPECT_NE(Log().find("\t" + source + "\t" + own + "\r\n"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("too many large request bytes"), std::string::npos) << Log();

  // Another address is served while the first request is held; the same address is not.
  EXPECT_EQ(peer::PassiveExchange(FPort, large, "127.0.0.6", &error, 30000),
            std::string("200\n\n\r"))
      << error;
  EXPECT_FALSE(peer::PassiveExchange(FPort, large, source, &error, 30000)) << error;
  EXPECT_FALSE(clients[held].WaitClosed(100));
  ASSERT_TRUE(clients[held].SendRaw(frames[held].substr(frames[held].size() - 1)));
  EXPECT_EQ(clients[held].ReadReply(30000).value_or("(no reply)"), "200\n\n\r");
  EXPECT_EQ(peer::PassiveExchange(FPort, large, source, &error, 30000),
            std::string("200\n\n\r"))
      << error;
}

}  // namespace
}  // namespace orvik
