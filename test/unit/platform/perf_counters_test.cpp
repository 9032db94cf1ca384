// Counter paths, the /proc counters and the fixture source, and the blocks of this machine's
// performance data.
#include "platform/perf_counters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os_errors.h"
#include "platform/perf_data.h"
#include "platform/registry.h"
#include "support/proc.h"

namespace orvik::platform {
namespace {

TEST(PerfCounterPath, SplitsMachineObjectInstanceAndCounter) {
  struct Case {
    const char* path;
    bool ok;
    const char* machine;
    const char* object;
    const char* instance;
    const char* counter;
  } cases[] = {
      {"\\Memory\\Available MBytes", true, "", "Memory", "", "Available MBytes"},
      {"\\\\srv\\Processor(_Total)\\% Processor Time", true, "srv", "Processor", "_Total",
       "% Processor Time"},
      {"\\Network Interface(eth0)\\Bytes Total/sec", true, "", "Network Interface", "eth0",
       "Bytes Total/sec"},
      {"\\Process(a(b))\\ID Process", true, "", "Process", "a(b)", "ID Process"},
      {"Memory\\Available Bytes", false, "", "", "", ""},
      {"\\\\srv", false, "", "", "", ""},
      {"\\Memory", false, "", "", "", ""},
      {"\\Processor()\\% Processor Time", false, "", "", "", ""},
      {"\\Processor(0\\% Processor Time", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    TCounterPath p;
    ASSERT_EQ(ParseCounterPath(c.path, p), c.ok) << c.path;
    if (!c.ok) continue;
    EXPECT_EQ(p.FMachine, c.machine) << c.path;
    EXPECT_EQ(p.FObject, c.object) << c.path;
    EXPECT_EQ(p.FInstance, c.instance) << c.path;
    EXPECT_EQ(p.FHasInstance, *c.instance != '\0') << c.path;
    EXPECT_EQ(p.FCounter, c.counter) << c.path;
  }
}

uint32_t ReadTwice(const std::string& path, double& value) {
  TPerfQuery query;
  if (uint32_t status = query.AddCounter(path); status != 0) return status;
  query.Collect();
  query.Collect();
  return query.FormattedDouble(value);
}

TEST(PerfCounterProc, ReadsThisMachineAndNamesWhatItCannot) {
  SetCounterSource(nullptr);
  double value = -1;
  ASSERT_EQ(ReadTwice("\\processor(_total)\\% processor time", value), 0u);
  EXPECT_GE(value, 0);
  EXPECT_LE(value, 100);
  ASSERT_EQ(ReadTwice("\\Memory\\Available MBytes", value), 0u);
  EXPECT_GT(value, 0);
  EXPECT_EQ(value, static_cast<double>(static_cast<int64_t>(value)));  // whole megabytes
  ASSERT_EQ(ReadTwice("\\System\\Processes", value), 0u);
  EXPECT_GE(value, 1);

  struct Case {
    const char* path;
    uint32_t status;
  } cases[] = {
      {"\\Nothing\\Counter", PDH_CSTATUS_NO_OBJECT},
      {"\\Memory\\Nothing", PDH_CSTATUS_NO_COUNTER},
      {"\\Processor(99999)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
      {"\\Memory(x)\\Available Bytes", PDH_CSTATUS_NO_INSTANCE},
      {"\\Process(no-such-process-here)\\ID Process", PDH_CSTATUS_NO_INSTANCE},
      {"\\\\far.example\\Memory\\Available Bytes", PDH_CSTATUS_NO_MACHINE},
      {"Memory", PDH_CSTATUS_BAD_COUNTERNAME},
      {"\\Processor(*)\\% Processor Time", kPerfMultipleInstances},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadTwice(c.path, value), c.status) << c.path;
}

TEST(PerfCounterProc, ProcessNamesLongerThanTheKernelKeepsComeFromTheCommandLine) {
  // This binary's name is longer than 15 characters.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string name = self;
  name.erase(0, name.rfind('/') + 1);
  ASSERT_GT(name.size(), 15u);
  bool found = false;
  for (const auto& p : ListProcesses()) {
    if (p.FPid == getpid()) {
      EXPECT_EQ(p.FName, name);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // Other tests of this program may run at the same time, and start or end while this one
  // looks: "#n" picks one of them, and a few passes find this one.
  double value = 0;
  bool mine = false;
  for (int pass = 0; pass < 5 && !mine; ++pass) {
    for (int n = 0; n < 64 && !mine; ++n) {
      if (ReadTwice("\\Process(" + name + "#" + std::to_string(n) + ")\\ID Process", value) != 0) {
        break;
      }
      mine = value == getpid();
    }
  }
  EXPECT_TRUE(mine);
  ASSERT_EQ(ReadTwice("\\Process(" + name + "#0)\\Thread Count", value), 0u);
  EXPECT_GE(value, 1);
  EXPECT_EQ(ReadTwice("\\Process(" + name + "#100000)\\ID Process", value),
            PDH_CSTATUS_NO_INSTANCE);
}

TEST(PerfCounterQuery, RatesNeedTwoReadings) {
  SetCounterSource(nullptr);
  TPerfQuery query;
  ASSERT_EQ(query.AddCounter("\\System\\Context Switches/sec"), 0u);
  query.Collect();
  double value = 0;
  EXPECT_EQ(query.FormattedDouble(value), PDH_INVALID_DATA);
  query.Collect();
  EXPECT_EQ(query.FormattedDouble(value), 0u);
  EXPECT_GE(value, 0);
  TPerfQuery empty;
  EXPECT_EQ(empty.Collect(), PDH_NO_DATA);
}

TEST(PerfCounterFile, ServesTheFixtureAndTellsMissingPartsApart) {
  test::TempDir dir("orvik-perf");
  SetCounterSource(FileCounterSource(dir.Write("counters.txt",
                                               "\\Memory\\Available MBytes=512\r\n"
                                               "\\Disk(a)\\Load=1.5\n\\Disk(b)\\Load=2.5\n")));
  struct Case {
    const char* path;
    uint32_t status;
    double value;
  } cases[] = {
      {"\\memory\\available mbytes", 0, 512},          {"\\Disk(B)\\Load", 0, 2.5},
      {"\\Disk(c)\\Load", PDH_CSTATUS_NO_INSTANCE, 0}, {"\\Disk\\Load", PDH_CSTATUS_NO_INSTANCE, 0},
      {"\\Disk(a)\\Speed", PDH_CSTATUS_NO_COUNTER, 0}, {"\\Cpu\\Load", PDH_CSTATUS_NO_OBJECT, 0},
      {"\\Disk(*)\\Load", kPerfMultipleInstances, 0},
  };
  for (const auto& c : cases) {
    double value = 0;
    EXPECT_EQ(ReadTwice(c.path, value), c.status) << c.path;
    if (c.status == 0) {
      EXPECT_EQ(value, c.value) << c.path;
    }
  }
  EXPECT_TRUE(ModuleMessageText(PerfCounterModule(), PDH_CSTATUS_NO_OBJECT).has_value());
  SetCounterSource(nullptr);
}

TEST(PerfData, ServesProcessAndProcessorBlocksThroughTheRegistry) {
  InstallPerformanceData();
  std::unique_ptr<TRegKey> key;
  ASSERT_EQ(TRegKey::Open(THKey::PerformanceData, "", KEY_READ, key), kRegOk);
  for (const char* name : {"230", "238", "Global"}) {
    TRegValue value;
    ASSERT_EQ(key->QueryValue(name, value), kRegOk) << name;
    ASSERT_GE(value.FText.size(), perf_layout::kBlockSize);
    EXPECT_EQ(value.FText.substr(0, 8), std::string("P\0E\0R\0F\0", 8));
    EXPECT_EQ(PerfGet32(value.FText, perf_layout::kBlockTotalByteLength), value.FText.size());
  }
  TRegValue none;
  EXPECT_EQ(key->QueryValue("999", none), kRegErrorFileNotFound);

  auto processes = ProcessObjectContent();
  ASSERT_GE(processes.FInstances.size(), 3u);
  EXPECT_EQ(processes.FInstances[processes.FInstances.size() - 2].FName, u"Idle");
  EXPECT_EQ(processes.FInstances.back().FName, u"_Total");
  bool self = false;
  for (const auto& p : processes.FInstances) self |= p.FValues.at(1) == uint64_t(getpid());
  EXPECT_TRUE(self);

  auto processors = ProcessorObjectContent();
  EXPECT_EQ(processors.FInstances.size(), size_t(sysconf(_SC_NPROCESSORS_ONLN)) + 1);
  EXPECT_EQ(processors.FInstances.front().FName, u"0");
  EXPECT_EQ(processors.FInstances.back().FName, u"_Total");

  TRegValue counters;
  std::unique_ptr<TRegKey> perflib;
  ASSERT_EQ(TRegKey::Open(THKey::LocalMachine,
                          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009", KEY_READ,
                          perflib),
            kRegOk);
  ASSERT_EQ(perflib->QueryValue("Counters", counters), kRegOk);
  EXPECT_NE(counters.FText.find(std::string("230\0Process\0", 12)), std::string::npos);
  EXPECT_NE(counters.FText.find(std::string("238\0Processor\0", 14)), std::string::npos);
  MountRegistrySubtree(THKey::PerformanceData, "", nullptr);
  MountRegistrySubtree(THKey::LocalMachine,
                       "software\\microsoft\\windows nt\\currentversion\\perflib", nullptr);
}

}  // namespace
}  // namespace orvik::platform
