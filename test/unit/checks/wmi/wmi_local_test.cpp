// The local backend against this machine.
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "checks/wmi/wmi_engines.h"
#include "common/text.h"

namespace orvik {
namespace {

std::string Text(const TVariant* v) { return v ? WideToUtf8(VariantToText(*v, 65001)) : "<none>"; }

TWmiObjects LocalQuery(const std::string& wql) {
  TWmiConnectParams params;
  params.FHost = "localhost";
  return WmiConnect(params)->ExecQuery(wql);
}

// A child process under a name of its own that either burns processor time or holds memory.
class TChild {
 public:
  enum class TKind { Idle, Burn, Hold200MiB };
  TChild(const std::string& name, TKind kind) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    FPid = fork();
    if (FPid == 0) {
      close(fds[0]);
      prctl(PR_SET_NAME, name.c_str());
      if (kind == TKind::Hold200MiB) {
        size_t size = size_t{200} << 20;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) _exit(1);
        std::memset(p, 1, size);
      }
      char ready = 1;
      if (write(fds[1], &ready, 1) != 1) _exit(1);
      if (kind == TKind::Burn) {
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      }
      for (;;) pause();
    }
    close(fds[1]);
    char ready = 0;
    EXPECT_EQ(read(fds[0], &ready, 1), 1);
    close(fds[0]);
  }
  ~TChild() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
};

TEST(WmiLocal, ProcessesOfThisMachine) {
  std::string query =
      "select Caption, ProcessId, ThreadCount, WorkingSetSize from Win32_Process where ProcessId = " +
      std::to_string(getpid());
  TWmiObjects rows = LocalQuery(query);
  ASSERT_EQ(rows.size(), 1u);
  const TWmiObject& me = rows[0];
  // The selected properties and the class key, in the provider's order: by name, without
  // regard to case.
  std::vector<std::string> names;
  for (const TWmiProperty& p : me.FProps) names.push_back(p.FName);
  EXPECT_EQ(names, (std::vector<std::string>{"Caption", "Handle", "ProcessId", "ThreadCount",
                                             "WorkingSetSize"}));
  EXPECT_EQ(Text(me.Find("Caption")), "test_wmi_local_test");
  EXPECT_GT(std::stoll(Text(me.Find("WorkingSetSize"))), 0);
  EXPECT_GE(std::stoll(Text(me.Find("ThreadCount"))), 1);
  EXPECT_EQ(me.FKey, std::to_string(getpid()));
}

TEST(WmiLocal, ClassesNamespacesAndQueriesItDoesNotKnow) {
  TWmiConnectParams params;
  params.FHost = "127.0.0.1";
  auto conn = WmiConnect(params);
  struct {
    const char* query;
    const char* error;
  } cases[] = {
      {"select * from Win32_Service_Nothing", "Invalid class"},
      {"select Nope from Win32_Process", "Invalid query"},
      {"select * from Win32_Process where Nope = 1", "Invalid query"},
      {"select * from", "Invalid query"},
  };
  for (const auto& c : cases) {
    try {
      conn->ExecQuery(c.query);
      ADD_FAILURE() << c.query;
    } catch (const EWmiError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.query;
    }
  }
  params.FNameSpace = "root\\subscription";
  EXPECT_THROW(WmiConnect(params), EWmiError);
}

TEST(WmiLocal, OperatingSystemDisksMemoryAndProcessors) {
  TWmiObjects os = LocalQuery("select * from Win32_OperatingSystem");
  ASSERT_EQ(os.size(), 1u);
  EXPECT_EQ(Text(os[0].Find("CodeSet")), "1252");

  std::string drive, label, error;
  int64_t value = 0, freePercent = -1, freeKB = -1;
  ASSERT_TRUE(WmiDiskFreeTest("", "", "", true, false, false, false, "", true, drive, label, value,
                              freePercent, freeKB, error))
      << error;
  EXPECT_EQ(drive, "C:");
  EXPECT_GE(freePercent, 0);
  EXPECT_LE(freePercent, 100);

  int64_t total = 0, free = 0;
  ASSERT_TRUE(WmiMemoryUsage(".", "", "", 0, total, free, error)) << error;
  EXPECT_GT(total, 0);
  EXPECT_GT(free, 0);
  EXPECT_LE(free, total);
  ASSERT_TRUE(WmiMemoryUsage(".", "", "", 2, total, free, error)) << error;
  EXPECT_GT(total, 0);
  int64_t available = 0;
  ASSERT_TRUE(WmiPhysicalMemory("localhost", "", "", total, available, error)) << error;
  EXPECT_GT(available, 0);

  double load = -1;
  ASSERT_TRUE(WmiCpuLoad("", "", "", load, error)) << error;
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);

  // No event-log provider here.
  int32_t codePage = 0;
  std::string message;
  EXPECT_FALSE(WmiEventMessage(1, "", "Application", "", "", codePage, message, error));
  EXPECT_EQ(codePage, 1252);
  EXPECT_EQ(error, "Error: Invalid class");
}

TEST(WmiLocal, ABusyChildWinsTheProcessorShare) {
  std::string name = "wmi" + std::to_string(getpid());
  TChild idle(name, TChild::TKind::Idle);
  TChild busy(name, TChild::TKind::Burn);
  TWMI wmi;
  std::string found, error;
  int32_t pid = 0;
  double share = -1;
  ASSERT_TRUE(FindTopProcessByCpu(wmi, "\r\nall but " + name + "\r\n", found, pid, share, error))
      << error;
  EXPECT_EQ(found, name);
  EXPECT_EQ(pid, busy.Pid());
  EXPECT_GT(share, 0);
}

TEST(WmiLocal, AChildHolding200MiBWinsTheWorkingSetWithItsOwner) {
  std::string name = "wmi" + std::to_string(getpid());
  TChild idle(name, TChild::TKind::Idle);
  TChild big(name, TChild::TKind::Hold200MiB);
  std::string found, domain, user, error;
  int32_t pid = 0;
  double value = 0;
  ASSERT_TRUE(TopProcessTest("", "all but " + name, "", "", 3, found, domain, user, pid, value,
                             error))
      << error;
  EXPECT_EQ(pid, big.Pid());
  EXPECT_GE(value, 200.0 * 1024 * 1024);
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(user, pw->pw_name);
  EXPECT_FALSE(domain.empty());

  TTopProcessTable top;
  ASSERT_TRUE(FindTopProcesses("", "", "", top, error)) << error;
  EXPECT_FALSE(top[3].procname.empty());
  EXPECT_GE(top[3].value, 200.0 * 1024 * 1024);
}

}  // namespace
}  // namespace orvik
