// Counter readings in their work modes and through the probe program, the process list and the
// processor sampler over hand-built performance data, and NetWare utilisation.
#include "checks/host/performance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/text.h"
#include "common/system_helpers.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "platform/perf_counters.h"
#include "platform/perf_data.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"
#include "support/proc.h"

namespace orvik {
namespace {

using platform::TPerfInstanceContent;
using platform::TPerfObjectContent;

constexpr const char* kPerflib = "software\\microsoft\\windows nt\\currentversion\\perflib";

std::string ProcessBlock(const std::vector<std::u16string>& names) {
  TPerfObjectContent object;
  object.FTitleIndex = 230;
  object.FCounterIndexes = {6};
  for (const auto& name : names) object.FInstances.push_back({name, {0}});
  return platform::BuildPerfDataBlock({object}, 0, u"host");
}

// A "Processor" block at `time` with each instance's idle time; `other` puts an object of
// another kind first.
std::string ProcessorBlock(uint64_t time, const std::vector<uint64_t>& idle, bool other = false,
                           uint32_t counter = 6) {
  TPerfObjectContent object;
  object.FTitleIndex = 238;
  object.FCounterIndexes = {2, counter};
  for (size_t i = 0; i < idle.size(); ++i) {
    object.FInstances.push_back({i + 1 == idle.size() && idle.size() > 1
                                     ? std::u16string(u"_Total")
                                     : Utf8ToWide(std::to_string(i)),
                                 {7, idle[i]}});
  }
  std::vector<TPerfObjectContent> objects;
  if (other) objects.push_back(TPerfObjectContent{230, {6}, {}, {{u"x", {1}}}});
  objects.push_back(object);
  return platform::BuildPerfDataBlock(objects, time, u"host");
}

// This machine's performance data as the test sets it: counter names, process blocks by index
// name and a queue of processor blocks (the last one stays).
class FakePerfStore : public platform::TRegistryStore {
 public:
  bool KeyExists(platform::THKey root, const std::string& path) const override {
    if (root == platform::THKey::PerformanceData) return path.empty();
    return LowerText(path) == std::string(kPerflib) + "\\009" || LowerText(path) == kPerflib;
  }
  std::optional<platform::TRegValue> ReadValue(platform::THKey root, const std::string& path,
                                               const std::string& name) const override {
    std::lock_guard<std::mutex> lock(FLock);
    platform::TRegValue value;
    if (root == platform::THKey::LocalMachine) {
      if (LowerText(path) != std::string(kPerflib) + "\\009" || name != "Counters") return {};
      value.FType = platform::TRegValueType::MultiString;
      value.FText = Counters;
      return value;
    }
    value.FType = platform::TRegValueType::Binary;
    if (name == "238" && !Processors.empty()) {
      value.FText = Processors.front();
      if (Processors.size() > 1) Processors.pop_front();
      return value;
    }
    auto found = Blocks.find(name);
    if (found == Blocks.end()) return {};
    value.FText = found->second;
    return value;
  }
  static std::string LowerText(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  std::string Counters = platform::PerfCounterNames();
  std::map<std::string, std::string> Blocks;
  mutable std::deque<std::string> Processors;
  mutable std::mutex FLock;
};

class PerfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramFolder(program.Path());
    Settings(0);
    SetPerfSleep([this](int64_t ms) {
      sleeps.push_back(ms);
      waitingDuringSleep.push_back(PerfCounterWaiting());
    });
    platform::SetCounterSource(platform::FileCounterSource(
        program.Write("counters.txt",
                      "\\Memory\\Available MBytes=512\n\\Disk(a)\\Load=12.25\n"
                      "\\Disk(b)\\Load=3\n")));
    store = std::make_shared<FakePerfStore>();
    platform::MountRegistrySubtree(platform::THKey::PerformanceData, "", store);
    platform::MountRegistrySubtree(platform::THKey::LocalMachine, kPerflib, store);
  }
  void TearDown() override {
    platform::MountRegistrySubtree(platform::THKey::PerformanceData, "", nullptr);
    platform::MountRegistrySubtree(platform::THKey::LocalMachine, kPerflib, nullptr);
    platform::SetCounterSource(nullptr);
    SetPerfSleep(nullptr);
    SetNetwareBinding(nullptr);
    PublishAgentSettings(TAgentSettings());
  }
  void Settings(uint8_t mode, int32_t interval = 1350) {
    TAgentSettings s;
    s.PerfWorkMode = mode;
    s.PerfCountersInterval = interval;
    PublishAgentSettings(s);
  }
  std::string Run(void (*handler)(std::string&, const std::string&, TTestHostRec&),
                  const std::string& params) {
    std::string reply;
    TTestHostRec host;
    handler(reply, params, host);
    return reply;
  }
  std::string List(void (*handler)(std::string&, const std::string&), const std::string& params) {
    std::string reply;
    handler(reply, params);
    return reply;
  }
  // A probe program in the program folder running `body` as a shell script.
  void Probe(const std::string& body) {
    std::string path = program.Write("ctrprobe", "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(program.File(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir program{"orvik-perf"};
  std::shared_ptr<FakePerfStore> store;
  std::vector<int64_t> sleeps;
  std::vector<int32_t> waitingDuringSleep;
};

// ---------------------------------------------------------------------------------------------

TEST(PerfCounterRules, HostPrefixAndLockTimeouts) {
  EXPECT_EQ(CounterHostPrefix("\\\\srv\\Memory\\Available Bytes"), "\\\\srv");
  EXPECT_EQ(CounterHostPrefix("\\\\srv"), "\\\\srv");
  EXPECT_EQ(CounterHostPrefix("\\Memory\\Available Bytes"), "");
  EXPECT_EQ(CounterHostPrefix("\\\\"), "");

  EXPECT_EQ(PerfCounterLockTimeout(4), 301200);
  struct Case {
    int32_t waiting;
    uint8_t mode;
    int64_t timeout;
  } cases[] = {{0, 0, 41000},  {4, 0, 71000},    {4, 2, 71000},    {1, 1, 122000},
               {4, 3, 153000}, {100, 1, 240000}, {400, 0, 341000}, {500, 0, 240000}};
  for (const auto& c : cases) {
    EXPECT_EQ(CpuLockTimeout(c.waiting, c.mode), c.timeout) << c.waiting << " " << int(c.mode);
  }
}

TEST_F(PerfTest, WorkModesReadTheCounterWithTheirPausesAndAttempts) {
  struct Case {
    uint8_t mode;
    const char* path;
    const char* reply;
    std::vector<int64_t> sleeps;
  } cases[] = {
      {0, "\\Memory\\Available MBytes", "200\n512", {25}},
      {1, "\\Disk(a)\\Load", "200\n12.25", {25}},
      {2, "\\Disk(b)\\Load", "200\n3", {25}},
      // A counter that is not there: two attempts half a second apart in mode 0, one otherwise.
      {0,
       "\\Memory\\Nothing",
       "301\nError: Unable to find the specified counter on the computer.",
       {500}},
      {1,
       "\\Memory\\Nothing",
       "301\nError: Unable to find the specified counter on the computer.",
       {}},
      {2, "\\Nothing\\X", "301\nError: Unable to find the specified object on the computer.", {}},
      {0,
       "\\\\192.0.2.1\\Memory\\Available MBytes",
       "301\nError: Unable to connect to the specified computer, or the computer is offline.",
       {500}},
      {1,
       "\\Disk(*)\\Load",
       "301\nError: Wrong counter or multiple instances of the counter specified.\r\nPlease "
       "note: each test can monitor only single instance of the counter. Do not use \"All "
       "instances\" option",
       {25}},
  };
  for (const auto& c : cases) {
    Settings(c.mode, 25);
    sleeps.clear();
    waitingDuringSleep.clear();
    EXPECT_EQ(Run(HandlePerfCounter, std::string(c.path) + "\n"), c.reply) << c.path;
    EXPECT_EQ(sleeps, c.sleeps) << c.path << " mode " << int(c.mode);
    for (int32_t w : waitingDuringSleep) EXPECT_EQ(w, 1);
    EXPECT_EQ(PerfCounterWaiting(), 0);
  }
  // The lock is free again after every mode.
  ASSERT_TRUE(WaitPerfCounterLock());
  ReleasePerfCounterLock();
}

TEST_F(PerfTest, HandlerChecksItsFlagAndPath) {
  TTestHostRec host;
  std::string reply;
  HandlePerfCounter(reply, "\\Memory\\Available MBytes\n", host);
  EXPECT_EQ(reply, "200\n512");
  EXPECT_TRUE(host.hostOk);
  EXPECT_EQ(Run(HandlePerfCounter, "\n"), "501\nPerformance Counter is not specified");
  TAgentSettings off;
  off.Tests.PerfCounter = false;
  PublishAgentSettings(off);
  EXPECT_EQ(Run(HandlePerfCounter, "\\Memory\\Available MBytes\n"), "600\ntest is not allowed");
}

TEST_F(PerfTest, ProbeModeRunsTheProbeAndReadsItsLine) {
  Settings(3);
  EXPECT_EQ(Run(HandlePerfCounter, "\\Memory\\Available MBytes\n"), "301\nctrprobe.exe not found");
  struct Case {
    const char* body;
    const char* reply;
  } cases[] = {
      {"echo scriptres:ok:12,5", "200\n12.5"},
      {"echo noise; echo scriptres:ok:0.75", "200\n0.75"},
      {"echo scriptres:bad:no such counter", "301\n"},
      {"echo scriptres:ok:twelve", "301\nError: Invalid result (scriptres:ok:twelve)"},
      {"echo garbage", "301\nError: Invalid result (garbage)"},
      {"true", "301\nError: Script returns no results"},
  };
  for (const auto& c : cases) {
    Probe(c.body);
    EXPECT_EQ(Run(HandlePerfCounter, "\\Memory\\Available MBytes\n"), c.reply) << c.body;
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(PerfTest, ProbeGetsArgumentsAndThePasswordOnItsInput) {
  Settings(3);
  Probe("printf '%s|' \"$@\" > args; cat > input; echo scriptres:ok:1");
  double value = 0;
  std::string error;
  EXPECT_EQ(
      PerfCounterTest("\\Process(a b;c)\\ID Process", true, "alice", "s3cret $(x)", value, error),
      0)
      << error;
  EXPECT_EQ(value, 1);
  EXPECT_EQ(ReadFile("args"), "\\Process(a b;c)\\ID Process|-n|1|alice|");
  EXPECT_EQ(ReadFile("input"), "s3cret $(x)\n");

  // A path with quotes or control characters is refused before anything runs.
  unlink(program.File("args").c_str());
  for (const char* path : {"\\Memory\\A\" -x \"b", "\\Memory\\A\nB"}) {
    EXPECT_EQ(PerfCounterTest(path, false, "", "", value, error), kPerfProbeFailed);
    EXPECT_EQ(error, "Error: the counter path holds quotes or control characters");
  }
  EXPECT_EQ(access(program.File("args").c_str(), F_OK), -1);
}

// ---------------------------------------------------------------------------------------------

TEST_F(PerfTest, ProcessListLeavesOutIdleAndTotalAndNamesTheNameless) {
  store->Blocks["230"] = ProcessBlock({u"System", u"Idle", u"_Total", u"svchost", u"svchost", u""});
  EXPECT_EQ(List(HandleGetProcessesList, "\n"),
            "200\nSystem%0D%0Asvchost%0D%0Asvchost%0D%0Aunknown%0D%0A");
  EXPECT_EQ(Run(HandleProcess, "\nSVCHOST\n"), "200\n2");
  EXPECT_EQ(Run(HandleProcess, "\nsvchost.exe\n"), "200\n0");
  EXPECT_EQ(Run(HandleProcess, "\n\n"), "501\nName of the process is not specified");

  // The list grows its buffer past the first 51200 bytes; the last "process" name counts.
  std::vector<std::u16string> many(3000, u"worker");
  store->Blocks["77"] = ProcessBlock(many);
  store->Counters += std::string("77\0PROCESS\0", 11);
  EXPECT_EQ(Run(HandleProcess, "\nWorker\n"), "200\n3000");

  TAgentSettings off;
  off.Tests.Process = false;
  PublishAgentSettings(off);
  EXPECT_EQ(Run(HandleProcess, "\nx\n"), "600\ntest is not allowed");
  EXPECT_EQ(List(HandleGetProcessesList, "\n"), "600\noperation is not allowed");
}

TEST_F(PerfTest, ProcessListFailures) {
  store->Blocks["230"] = ProcessBlock({u"a"});
  EXPECT_EQ(List(HandleGetProcessesList, "192.0.2.1\n"),
            "301\n" + GetSysErrorTextA(platform::ERROR_BAD_NETPATH));

  store->Blocks["230"] = platform::BuildPerfDataBlock({}, 0, u"host");
  EXPECT_EQ(List(HandleGetProcessesList, "\n"), "301\nProbably PerfProc.DLL disabled");

  store->Blocks["230"] = "not a data block";
  EXPECT_EQ(List(HandleGetProcessesList, "\n"), "301\nWindows Perf Counters corrupted?");

  store->Counters = std::string(0x1000000, 'x');
  EXPECT_EQ(List(HandleGetProcessesList, "\n"),
            "301\nWindows Perf Counters corrupted? Too big buffer required (33554434)");
}

TEST(PerfBlocks, ProcessInstanceLimit) {
  std::string error;
  std::vector<std::u16string> list;
  ASSERT_TRUE(
      ParseProcessBlock(ProcessBlock(std::vector<std::u16string>(131072, u"p")), &list, error))
      << error;
  EXPECT_EQ(list.size(), 131072u);
  EXPECT_FALSE(
      ParseProcessBlock(ProcessBlock(std::vector<std::u16string>(131073, u"p")), &list, error));
  EXPECT_EQ(error, "Windows Perf Counters corrupted (131073 processes)?");
}

TEST(PerfBlocks, EveryOffsetIsCheckedAgainstTheBlock) {
  using namespace platform::perf_layout;
  const std::string good = ProcessBlock({u"alpha", u"beta"});
  const size_t object = platform::PerfGet32(good, kBlockHeaderLength);
  const size_t first = object + platform::PerfGet32(good, object + kObjDefinitionLength);
  struct Case {
    const char* what;
    std::function<void(std::string&)> spoil;
  } cases[] = {
      {"cut inside the second instance", [](std::string& b) { b.resize(b.size() - 20); }},
      {"cut inside the header", [](std::string& b) { b.resize(40); }},
      {"object beyond the end",
       [](std::string& b) { platform::PerfPut32(b, kBlockHeaderLength, 0xFFFFFFF0u); }},
      {"instances beyond the end",
       [=](std::string& b) { platform::PerfPut32(b, object + kObjDefinitionLength, 0x7FFFFFFF); }},
      {"name beyond the end",
       [=](std::string& b) { platform::PerfPut32(b, first + kInstNameOffset, 0xFFFFFFFFu); }},
      {"counter block beyond the end",
       [=](std::string& b) { platform::PerfPut32(b, first + kInstByteLength, 0x10000000); }},
      {"more instances than the block holds",
       [=](std::string& b) { platform::PerfPut32(b, object + kObjNumInstances, 50); }},
      {"no signature", [](std::string& b) { b[0] = 'Q'; }},
  };
  for (const auto& c : cases) {
    std::string block = good;
    c.spoil(block);
    std::string error;
    std::vector<std::u16string> list;
    EXPECT_FALSE(ParseProcessBlock(block, &list, error)) << c.what;
    EXPECT_EQ(error, "Windows Perf Counters corrupted?") << c.what;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(PerfBlocks, ProcessorInstanceLimitAndWalk) {
  std::string error;
  TCpuSample sample;
  EXPECT_TRUE(ParseProcessorBlock(ProcessorBlock(1, std::vector<uint64_t>(8096, 0)), sample, error))
      << error;
  EXPECT_EQ(sample.FCount, 8096);
  TCpuSample tooMany;
  EXPECT_FALSE(
      ParseProcessorBlock(ProcessorBlock(1, std::vector<uint64_t>(8097, 0)), tooMany, error));
  EXPECT_EQ(error, "Too high number of cores (8097)");

  // A later sample with fewer instances is walked as far as it goes.
  TCpuSample shrinking;
  ASSERT_TRUE(ParseProcessorBlock(ProcessorBlock(0, {0, 0, 0, 0}), shrinking, error));
  std::string second = ProcessorBlock(100, {50, 60});
  ASSERT_TRUE(ParseProcessorBlock(second, shrinking, error)) << error;
  EXPECT_EQ(shrinking.FCount, 4);
  EXPECT_EQ(shrinking.FCurrent, (std::vector<uint64_t>{50, 60, 0, 0}));

  TCpuSample other;
  EXPECT_FALSE(ParseProcessorBlock(ProcessBlock({u"a"}), other, error));
  EXPECT_EQ(error, "Unable to locate the \"Processor\" performance object");
  EXPECT_FALSE(ParseProcessorBlock(ProcessorBlock(0, {0}, true, 9), other, error));
  EXPECT_EQ(error, "Unable to locate the \"% Processor Time\" performance counter");
  EXPECT_TRUE(ParseProcessorBlock(ProcessorBlock(0, {0}, true), other, error)) << error;
}

TEST(PerfBlocks, UsageRules) {
  TCpuSample s;
  s.FCount = 1;
  s.FPrevious = {0};
  struct Case {
    uint64_t idle, previousTime, time;
    double usage;
  } cases[] = {
      {0, 5, 5, 0},          // same time stamps
      {25, 0, 100, 0.75},    // a quarter idle
      {101, 0, 100, 0},      // -0.01 counts as 0
      {105, 0, 100, -0.05},  // a larger negative value stays
  };
  for (const auto& c : cases) {
    s.FCurrent = {c.idle};
    s.FPreviousTime = c.previousTime;
    s.FCurrentTime = c.time;
    double usage = 1;
    std::string error;
    ASSERT_TRUE(CpuSampleUsage(s, 0, usage, error));
    EXPECT_NEAR(usage, c.usage, 1e-12) << c.idle;
  }
  double usage = 0;
  std::string error;
  EXPECT_FALSE(CpuSampleUsage(s, 1, usage, error));
  EXPECT_EQ(error, "CPU index out of bounds");
  EXPECT_FALSE(CpuSampleUsage(s, -1, usage, error));
}

TEST_F(PerfTest, CpuUsageReadsTheTotalAndMeasuresAgainWhenNegative) {
  // One instance: the total is instance 0.
  store->Processors = {ProcessorBlock(0, {0}), ProcessorBlock(10000000, {5000000})};
  EXPECT_EQ(Run(HandleCPU, "\nWindows\n"), "200\n50");
  EXPECT_EQ(sleeps, (std::vector<int64_t>{1350}));

  // Instances 0, 1 and _Total: the total is the last one.
  store->Processors = {ProcessorBlock(0, {0, 0, 0}), ProcessorBlock(100, {100, 100, 75})};
  EXPECT_EQ(Run(HandleCPU, "\n\n"), "200\n25");

  // A value a little below zero counts as zero; a larger negative one is measured again.
  store->Processors = {ProcessorBlock(0, {0}), ProcessorBlock(100, {101})};
  EXPECT_EQ(Run(HandleCPU, "\n\n"), "200\n0");
  sleeps.clear();
  store->Processors = {ProcessorBlock(0, {0}), ProcessorBlock(100, {105}),
                       ProcessorBlock(200, {105}), ProcessorBlock(300, {165})};
  EXPECT_EQ(Run(HandleCPU, "\n\n"), "200\n40");
  EXPECT_EQ(sleeps, (std::vector<int64_t>{1350, 1200, 1350}));

  EXPECT_EQ(Run(HandleCPU, "192.0.2.1\n\n"), "301\nCannot connect to remote Registry. Code #53");
  store->Processors = {std::string(131073, 'x')};
  EXPECT_EQ(Run(HandleCPU, "\n\n"), "301\n" + GetSysErrorTextA(234));
}

TEST_F(PerfTest, NetwareThroughItsBinding) {
  // This system has no NetWare client; "netware" in lower case measures this machine.
  EXPECT_EQ(Run(HandleCPU, "fs1\nNetware\n"), "301\nCannot initialize Novell API");
  store->Processors = {ProcessorBlock(0, {0}), ProcessorBlock(100, {90})};
  EXPECT_EQ(Run(HandleCPU, "\nnetware\n"), "200\n10");

  int32_t openCode = 0, infoCode = 0, closed = 0;
  std::string server;
  TNetwareBinding fake;
  fake.FCallsInit = [] { return 0; };
  fake.FOpenConnByName = [&](const std::string& name, uint32_t& conn) {
    server = name;
    conn = 7;
    return openCode;
  };
  fake.FGetFileServerInfo = [&](uint32_t conn, uint8_t* info) {
    EXPECT_EQ(conn, 7u);
    std::memset(info, 0xEE, 148);
    const int32_t load = 37;
    std::memcpy(info + 24, &load, 4);
    return infoCode;
  };
  fake.FCloseConn = [&](uint32_t) { ++closed; };
  SetNetwareBinding(&fake);
  EXPECT_EQ(Run(HandleCPU, "fs1\nNetware\n"), "200\n37");
  EXPECT_EQ(server, "fs1");
  infoCode = 1;
  EXPECT_EQ(Run(HandleCPU, "fs1\nNetware\n"), "301\nCannot retrieve data");
  EXPECT_EQ(closed, 2);
  openCode = 34887;
  EXPECT_EQ(Run(HandleCPU, "fs1\nNetware\n"), "301\nServer not found");
  openCode = 1;
  EXPECT_EQ(Run(HandleCPU, "fs1\nNetware\n"), "301\nNetware error #1");
  EXPECT_EQ(closed, 2);
  fake.FCallsInit = [] { return 5; };
  EXPECT_EQ(Run(HandleCPU, "fs1\nNetware\n"), "301\nCannot initialize Novell API");
  EXPECT_EQ(NetwareErrorText(34928), "Unsupported tran type");
  EXPECT_EQ(NetwareErrorText(0), "");
}

TEST(PerfSnmpList, BulkSizeLine) {
  struct Case {
    const char* line;
    int32_t bulk;
  } cases[] = {{"1", 2}, {"1000", 512}, {"x", 20}, {"", 20}, {"100", 100}, {"-5", 2}};
  for (const auto& c : cases) EXPECT_EQ(ProcListBulkSize(c.line), c.bulk) << c.line;
}

}  // namespace
}  // namespace orvik
