// S.M.A.R.T. data of this machine's disks from end to end: recorded pass-through replies of a
// /sys and /dev tree go through the local management provider's root\wmi classes, both
// engines, the "TEST-SMART" handler and the inventory reply, in this process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "checks/host/wmi_host_checks.h"
#include "checks/net/icmp.h"
#include "checks/wmi/smart_data.h"
#include "checks/wmi/sysinfo.h"
#include "checks/wmi/wmi_query.h"
#include "core/agent_log.h"
#include "core/handlers.h"
#include "core/service_mode.h"
#include "platform/icmp_socket.h"
#include "support/ata_smart_replies.h"
#include "support/other_user_files.h"
#include "support/proc.h"
#include "support/shell_word.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace test;

class SmartLocal : public ::testing::Test {
 protected:
  void SetUp() override { MakeTree(Reach::Owner); }
  void TearDown() override { platform::SetAtaSmartConfig({}); }

  // An empty /sys and /dev tree in a new folder, made where reach asks and with mode, which is
  // also the program folder (the tree made before is removed). Its folders are open to every
  // user (0755 whatever the umask), for a child that reads the tree as another user.
  void MakeTree(Reach reach, mode_t mode = 0755) {
    FFolder.emplace("smart_local", reach, mode);
    FRoot = FFolder->Path();
    MakeFoldersWithMode(FRoot / "sys/block");
    MakeFoldersWithMode(FRoot / "dev/disk/by-id");
    SetProgramFolder(FRoot.string());  // the failure log, log.txt
  }

  // A disk under a by-id name with what it answers.
  void Disk(const std::string& kernelName, const std::string& byId, TRecordedDisk replies) {
    MakeFoldersWithMode(FRoot / "sys/block" / kernelName);
    fs::create_symlink("../../" + kernelName, FRoot / "dev/disk/by-id" / byId);
    FRecorded[(FRoot / "dev" / kernelName).string()] = std::move(replies);
  }
  // The disks answer what FRecorded holds at each command; keptFor 0 reads them afresh each
  // time they are asked for.
  void Install(std::chrono::milliseconds keptFor = platform::TAtaSmartConfig{}.FKeptFor) {
    platform::TAtaSmartConfig config;
    config.FSysRoot = (FRoot / "sys").string();
    config.FDevRoot = (FRoot / "dev").string();
    config.FPassThrough = Recorded(&FRecorded, &FAsked);
    config.FKeptFor = keptFor;
    platform::SetAtaSmartConfig(config);
  }
  // A sound disk, one with a failing attribute, one whose drive predicts a failure, one whose
  // data came short, one that aborts the commands and one without pass-through.
  void SixDisks(std::chrono::milliseconds keptFor = platform::TAtaSmartConfig{}.FKeptFor) {
    Disk("sda", "ata-DISK_A", {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)});
    Disk("sdb", "ata-DISK_B", {FailingAttribute(), SoundLimits(), StatusReply(0x4F, 0xC2)});
    Disk("sdc", "ata-DISK_C", {Sound(), SoundLimits(), StatusReply(0xF4, 0x2C)});
    Disk("sdd", "ata-DISK_D", {Short(Sound(), 2 + 12 * 3), SoundLimits(), StatusReply(0x4F, 0xC2)});
    Disk("sde", "ata-DISK_E", {DeviceError(), DeviceError(), DeviceError()});
    Disk("sdf", "scsi-VIRTUAL_DISK", {IllegalRequest(), IllegalRequest(), IllegalRequest()});
    Install(keptFor);
  }
  std::string Smart(const std::string& lines) {
    std::string reply;
    HandleSMART(reply, lines, FHost);
    return reply;
  }

  std::optional<TempDir> FFolder;
  fs::path FRoot;
  TRecordedDisks FRecorded;
  std::vector<std::string> FAsked;
  TTestHostRec FHost;
};

// The 13 lines of one disk: name, prediction, reason id and value, read errors, spin-up,
// temperature, hours, spin retries, time-outs, reallocated, pending and uncorrectable sectors.
std::string DiskLines(const std::string& name, int bad, int reasonId, int reasonVal, int readErrors,
                      int temp, int hours, int timeouts, int reallocated, int pending) {
  std::string out = name + "\n" + std::to_string(bad) + "\n";
  for (int v :
       {reasonId, reasonVal, readErrors, 0, temp, hours, 0, timeouts, reallocated, pending, 0}) {
    out += std::to_string(v) + "\n";
  }
  return out;
}

TEST_F(SmartLocal, TestSmartOfThisMachineReportsEveryDiskThatAnswers) {
  // The reading is kept for the whole test, so that the four class reads share it however long
  // they take on this machine.
  SixDisks(std::chrono::minutes(10));
  const std::string sound = DiskLines("ata-DISK_A", 0, 0, 0, 30000, 36, 17500, 2, 0, 1);
  const std::string failing = DiskLines("ata-DISK_B", 0, 5, 1800, 30000, 36, 17500, 2, 1800, 1);
  const std::string predicted = DiskLines("ata-DISK_C", 1, 0, 0, 30000, 36, 17500, 2, 0, 1);
  const std::string cut = DiskLines("ata-DISK_D", 0, 0, 0, 30000, 0, 0, 0, 0, 0);
  EXPECT_EQ(Smart("127.0.0.1\nadmin\nsecret\n"),
            "200\n4\n13\n" + sound + failing + predicted + cut);
  EXPECT_EQ(FHost.FUser, "");
  EXPECT_TRUE(FHost.hostOk);
  // The four class reads share one reading: each disk was sent each command at most once
  // (one that fails a command is not sent the next).
  std::map<std::string, int> perNode;
  for (const std::string& node : FAsked) ++perNode[node];
  EXPECT_EQ(perNode.size(), 6u);
  for (const auto& [node, count] : perNode) EXPECT_LE(count, 3) << node;
  EXPECT_EQ(perNode[(FRoot / "dev/sda").string()], 3);

  // The skip list names the disks by their instance names, with case.
  EXPECT_EQ(Smart("\n\n\nata-DISK_B%0D%0Aata-DISK_C%0D%0AATA-DISK_A"),
            "200\n2\n13\n" + sound + cut);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The effective set of a process as the kernel shows it in the process's status file.
uint64_t EffectiveCapabilities(const std::string& status) {
  const size_t at = status.find("CapEff:\t");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

// Whether this process holds CAP_SYS_RAWIO in its effective set, as the kernel shows it.
bool HoldsRawIo() {
  return ((EffectiveCapabilities(FileContents("/proc/self/status")) >> CAP_SYS_RAWIO) & 1) != 0;
}

// Stands in an expected text for the program's path as a setcap command names it: the word is
// the shell's to read (a path that holds a blank, say, is quoted), so the check asks a shell.
const std::string kProgramWord = kShellWord;

// Whether the log holds the text, each kProgramWord in it a word that a shell reads as the
// program's path.
::testing::AssertionResult HoldsText(const std::string& log, const std::string& text) {
  return test::HoldsText(log, text, ProgramPath());
}

TEST_F(SmartLocal, NoRightsAndNoDisks) {
  Disk("sda", "ata-DISK_A", {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)});
  Disk("sdb", "ata-DISK_B", {Errno(EPERM), Errno(EPERM), StatusReply(0x4F, 0xC2)});
  Install();
  EXPECT_EQ(Smart("localhost\n\n\n"), "301\nError: Access denied");
  EXPECT_FALSE(FHost.hostOk);
  // The first refusal of a run says in the failure log what the agent needs, once. This process
  // holds CAP_SYS_RAWIO when it runs as root, so the line asks for the disk nodes only then.
  EXPECT_EQ(Smart("localhost\n\n\n"), "301\nError: Access denied");
  const std::string log = FileContents(FRoot / "log.txt");
  EXPECT_EQ(Occurrences(log, "\tSMART\tReading S.M.A.R.T. data was refused ("), 1u) << log;
  const std::string rawio =
      HoldsRawIo() ? "" : " and CAP_SYS_RAWIO (setcap cap_sys_rawio+ep " + kProgramWord + ")";
  EXPECT_TRUE(HoldsText(log, "(" + (FRoot / "dev/sdb").string() +
                                 ": Operation not permitted), so \"TEST-SMART\" and "
                                 "\"getsysinfo2\" answer \"Access denied\". Give the agent read "
                                 "access to the disk nodes (root, or the group disk; it runs as "
                                 "user id " +
                                 std::to_string(::geteuid()) + ")" + rawio +
                                 ", then start it again; in a container, the container's device "
                                 "rules can refuse the disks even to root\r\n"));

  FRecorded.clear();
  Disk("sdc", "scsi-VIRTUAL_DISK", {IllegalRequest(), IllegalRequest(), IllegalRequest()});
  Disk("sdd", "usb-BRIDGE_WITHOUT_PASS_THROUGH", {Errno(ENOTTY), Errno(ENOTTY), Errno(ENOTTY)});
  Install();
  EXPECT_EQ(Smart("\n\n\n"), "301\nError: Not supported");
}

TEST_F(SmartLocal, InventoryReplyOfTheFirstThreeDisks) {
  SixDisks();
  std::string expected = "200\n0\n\n0010000000000000\n\n\n4";
  for (const char* disk :
       {"Disk0\n0\n30000\n0\n0\n36\n17500\n00000", "Disk1\n0\n30000\n0\n1800\n36\n17500\n00100",
        "Disk2\n1\n30000\n0\n0\n36\n17500\n00000"}) {
    expected += std::string("\n") + disk;
  }
  EXPECT_EQ(HostInfoReply2("127.0.0.1\nadmin\nsecret\n\n\n010"), expected);

  FRecorded.clear();
  Disk("sdg", "ata-DISK_G", {Errno(EACCES), Errno(EACCES), Errno(EACCES)});
  Install();
  EXPECT_EQ(HostInfoReply2("127.0.0.1\n\n\n\n\n010"),
            "200\n1\nError: Access denied\n0000000000000000\n\n\nError: Access denied");
}

// A disk that answered since the start keeps its place in the inventory while it is silent:
// the others keep their numbers, and "TEST-SMART" leaves it out.
TEST_F(SmartLocal, ADiskThatStopsAnsweringKeepsItsPlace) {
  Disk("sda", "ata-DISK_A", {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)});
  Disk("sdb", "ata-DISK_B", {FailingAttribute(), SoundLimits(), StatusReply(0x4F, 0xC2)});
  Install(std::chrono::milliseconds(0));
  const std::string head = "200\n0\n\n0010000000000000\n\n\n";
  const std::string a = "Disk0\n0\n30000\n0\n0\n36\n17500\n00000\n";
  const std::string b = "Disk1\n0\n30000\n0\n1800\n36\n17500\n00100\n";
  const std::string none = "\n0\n0\n0\n0\n0\n0\n00000\n";
  const auto inventory = [] { return HostInfoReply2("127.0.0.1\n\n\n\n\n010") + "\n"; };
  EXPECT_EQ(inventory(), head + "2\n" + a + b + none);

  // S.M.A.R.T. switched off on the first disk: it aborts the commands.
  FRecorded[(FRoot / "dev/sda").string()] = {DeviceError(), DeviceError(), StatusReply(0x4F, 0xC2)};
  EXPECT_EQ(inventory(), head + "1\n" + b + none + none);
  EXPECT_EQ(Smart("\n\n\n"),
            "200\n1\n13\n" + DiskLines("ata-DISK_B", 0, 5, 1800, 30000, 36, 17500, 2, 1800, 1));
  OleArr active;
  std::string error;
  ASSERT_TRUE(WmiGetArrayProperty(".", "root\\wmi", "", "", "MSStorageDriver_FailurePredictData",
                                  "Active", active, error))
      << error;
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(WmiValueText(active[0], 0), "False");
  EXPECT_EQ(WmiValueText(active[1], 0), "True");

  // Neither answers: both keep their places, and the engines find no disk to read.
  FRecorded[(FRoot / "dev/sdb").string()] = {DeviceError(), DeviceError(), DeviceError()};
  EXPECT_EQ(Smart("\n\n\n"), "301\nNo drive with SMART info found");
}

// A disk whose command the kernel gave up on is left out from that command on: "TEST-SMART"
// answers with the other disks, and the disk is not asked again while it is left out.
TEST_F(SmartLocal, ADiskThatHangsIsAskedOnceAndLeftOut) {
  Disk("sda", "ata-DISK_A", {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)});
  Disk("sdb", "ata-DISK_B", {Sound(), SoundLimits(), TimedOutReply()});
  Install(std::chrono::milliseconds(0));
  const std::string sound = DiskLines("ata-DISK_A", 0, 0, 0, 30000, 36, 17500, 2, 0, 1);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(Smart("\n\n\n"), "200\n1\n13\n" + sound) << k;
  EXPECT_EQ(std::count(FAsked.begin(), FAsked.end(), (FRoot / "dev/sdb").string()), 1);
}

// A disk read before udev named it is one instance, also once it is named and then gone.
TEST_F(SmartLocal, ADiskReadBeforeUdevNamedItIsOneInstance) {
  Disk("sda", "ata-DISK_A", {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)});
  fs::create_directories(FRoot / "sys/block/sdb");
  FRecorded[(FRoot / "dev/sdb").string()] = {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2),
                                             QemuIdentity()};
  Install(std::chrono::milliseconds(0));
  const auto instances = [] {
    std::vector<std::string> names, values, out;
    int32_t cols = 0, rows = 0;
    std::string error;
    EXPECT_TRUE(ExecWmiQuery(".", "root\\wmi", "", "",
                             "select InstanceName from MSStorageDriver_FailurePredictStatus", names,
                             values, 0, cols, rows, error))
        << error;
    for (int32_t row = 0; row < rows; ++row) {
      out.push_back(GridCell(values, cols, row, GridColumn(names, "instancename")));
    }
    return out;
  };
  using TNames = std::vector<std::string>;
  EXPECT_EQ(instances(), (TNames{"ata-DISK_A", "sdb"}));
  fs::create_symlink("../../sdb", FRoot / "dev/disk/by-id/ata-QEMU_HARDDISK_QM00001");
  EXPECT_EQ(instances(), (TNames{"ata-DISK_A", "ata-QEMU_HARDDISK_QM00001"}));
  fs::remove_all(FRoot / "sys/block/sdb");
  fs::remove(FRoot / "dev/disk/by-id/ata-QEMU_HARDDISK_QM00001");
  EXPECT_EQ(instances(), (TNames{"ata-DISK_A", "ata-QEMU_HARDDISK_QM00001"}));
}

// A disk that hung before udev named it leaves no pause on its node: a sound disk that takes the
// node is reported at once.
TEST_F(SmartLocal, ASoundDiskOnTheNodeOfOneThatHungBeforeUdevNamedItIsReported) {
  Disk("sda", "ata-DISK_A", {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)});
  fs::create_directories(FRoot / "sys/block/sdb");
  FRecorded[(FRoot / "dev/sdb").string()] = {Sound(), SoundLimits(), TimedOutReply(),
                                             QemuIdentity()};
  Install(std::chrono::milliseconds(0));
  const std::string a = DiskLines("ata-DISK_A", 0, 0, 0, 30000, 36, 17500, 2, 0, 1);
  EXPECT_EQ(Smart("\n\n\n"), "200\n1\n13\n" + a);
  fs::create_symlink("../../sdb", FRoot / "dev/disk/by-id/ata-QEMU_HARDDISK_WD-WCC3F0000001");
  FRecorded[(FRoot / "dev/sdb").string()] = {FailingAttribute(), SoundLimits(),
                                             StatusReply(0x4F, 0xC2)};
  EXPECT_EQ(Smart("\n\n\n"), "200\n2\n13\n" + a +
                                 DiskLines("ata-QEMU_HARDDISK_WD-WCC3F0000001", 0, 5, 1800, 30000,
                                           36, 17500, 2, 1800, 1));
}

// In a child process: drops the capability from the bounding set, and from the permitted and
// effective sets, as a process started with it outside its bounding set lacks it. False when it
// cannot be done.
bool DropFromBoundingSet(cap_value_t capability) {
  if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
  cap_t caps = cap_get_proc();
  const bool dropped =
      caps != nullptr && cap_set_flag(caps, CAP_EFFECTIVE, 1, &capability, CAP_CLEAR) == 0 &&
      cap_set_flag(caps, CAP_PERMITTED, 1, &capability, CAP_CLEAR) == 0 && cap_set_proc(caps) == 0;
  if (caps != nullptr) cap_free(caps);
  return dropped;
}

// In a child process: becomes the user in the group, dumpable so that it reads its own
// /proc/self/exe, with the named capability ("cap_sys_rawio"; none when empty) raised as an
// ambient one, as a systemd unit's AmbientCapabilities= does. False when it cannot be done.
bool BecomeUser(uid_t user, gid_t group, const std::string& ambient) {
  cap_value_t value = 0;
  if (!ambient.empty() &&
      (cap_from_name(ambient.c_str(), &value) != 0 || ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)) {
    return false;
  }
  if (::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0 ||
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
    return false;
  }
  if (ambient.empty()) return true;
  cap_t caps = cap_from_text((ambient + "=eip").c_str());
  const bool raised = caps != nullptr && cap_set_proc(caps) == 0 &&
                      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, value, 0, 0) == 0;
  if (caps != nullptr) cap_free(caps);
  return raised;
}

// In a child process: a mount namespace of its own in which the file stands at the test
// program's path, where every user reaches it. The topmost folder of that path that other users
// cannot search (a clone in a home folder or in a mktemp -d folder) is covered by a tmpfs that
// holds the folders below it; the running program keeps its mapped text. False when it cannot be
// done.
bool MountAtProgramPath(const fs::path& file) {
  const fs::path program = ProgramPath();
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  fs::path folder;
  for (const fs::path& part : program.parent_path()) {
    folder /= part;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    if ((st.st_mode & S_IXOTH) != 0) continue;
    ::umask(022);
    std::error_code error;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
    fs::create_directories(program.parent_path(), error);
    if (error || !std::ofstream(program.string())) return false;
    break;
  }
  return ::mount(file.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The S.M.A.R.T. line's advice for an agent that does not run as root, with the capabilities of
// its setcap command: where CAP_SYS_RAWIO is inside the bounding set and where it is outside.
std::string RawIoInside(const std::string& caps) {
  return ") and CAP_SYS_RAWIO (setcap " + caps + "+ep " + kProgramWord +
         "), then start it again; in a container,";
}
std::string RawIoOutside(const std::string& caps) {
  return ") and CAP_SYS_RAWIO (it is outside the agent's capability bounding set, so setcap on the "
         "program alone would keep it from starting, and an agent that does not run as root needs "
         "it raised as well as granted: a systemd unit's CapabilityBoundingSet= that lists it with "
         "AmbientCapabilities=CAP_SYS_RAWIO, or a container's --cap-add SYS_RAWIO and then "
         "setcap " +
         caps + "+ep " + kProgramWord + "), then start it again; in a container,";
}

// Where CAP_SYS_RAWIO is outside the bounding set (a container's usual set), a program file
// given it by setcap no longer starts: the refusal's line says who must grant the right instead,
// and, for an agent that does not run as root, how the right is then raised for it. Under
// no_new_privs (a unit's NoNewPrivileges=yes, a container's no-new-privileges) a program file's
// capabilities count only within what the starting process holds, in the bounding set or not: an
// agent that does not run as root is told the ambient route only. A setcap command keeps the
// capabilities the program file carries and those the agent holds as ambient ones (a program file
// with capabilities ends the ambient set), since setcap replaces them all, but names none outside
// the bounding set besides the one the line asks for in a command run after its grant; an agent
// that holds CAP_SYS_RAWIO is not told to get it. Each case runs in a child process, which drops
// rights from its bounding set (and becomes user 65534, and sets no_new_privs, and keeps a right
// as an ambient one) and reports by its exit code. A program file that carries a capability is
// one given it by setcap and mounted over the test program's path, in a mount namespace of the
// child's own, so that the test program itself is left as it is.
TEST_F(SmartLocal, ARefusalOutsideTheBoundingSetSaysWhoMustGrantTheRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop CAP_SYS_RAWIO and change user";
  MakeTree(Reach::EveryUser, 0777);  // the failure log, for user 65534 too
  Disk("sda", "ata-DISK_A", {Errno(EPERM), Errno(EPERM), Errno(EPERM)});
  Install();
  const fs::path withNetRaw = FRoot / "program-with-cap_net_raw";
  {
    std::ofstream(withNetRaw.string()).put('\n');
    cap_t caps = cap_from_text("cap_net_raw=ep");
    ASSERT_NE(caps, nullptr);
    const int set = cap_set_file(withNetRaw.c_str(), caps);
    cap_free(caps);
    ASSERT_EQ(set, 0) << std::strerror(errno);
  }
  const std::string ambientOnly =
      ") and CAP_SYS_RAWIO (the agent runs with no_new_privs, under which a program file's "
      "capabilities count only within what the process that starts it already holds, so the "
      "route that works in a systemd unit or a container is the ambient one: whoever starts the "
      "agent must raise it as an ambient capability, as a systemd unit's "
      "AmbientCapabilities=CAP_SYS_RAWIO beside a CapabilityBoundingSet= that lists it, or the "
      "ambient set of a container's process), then start it again; in a container,";
  const struct {
    const char* name;
    uid_t user;
    bool inBoundingSet, noNewPrivs;
    std::string advice;
    fs::path program = {};     // mounted over the program's path
    std::string ambient = {};  // a capability the child keeps as an ambient one
    bool netRawInBoundingSet = true;
  } cases[] = {
      {"root", 0, false, false,
       ") and CAP_SYS_RAWIO (it is outside the agent's capability bounding set, so setcap on the "
       "program would keep it from starting: the container or the service manager that starts "
       "the agent must grant it, as a container's --cap-add SYS_RAWIO or a systemd unit's "
       "CapabilityBoundingSet=), then start it again; in a container,"},
      {"another user", 65534, false, false, RawIoOutside("cap_sys_rawio")},
      {"another user under no_new_privs, the right in the bounding set", 65534, true, true,
       ambientOnly},
      {"another user under no_new_privs", 65534, false, true, ambientOnly},
      {"another user, the right in the bounding set", 65534, true, false,
       RawIoInside("cap_sys_rawio")},
      {"another user, the program file carrying cap_net_raw", 65534, true, false,
       RawIoInside("cap_net_raw,cap_sys_rawio"), withNetRaw},
      {"another user, the program file carrying cap_net_raw outside the bounding set",
       65534,
       true,
       false,
       RawIoInside("cap_sys_rawio"),
       withNetRaw,
       {},
       false},
      {"another user that holds the right, refused the disk node",
       65534,
       true,
       false,
       "; it runs as user id 65534), then start it again; in a container,",
       {},
       "cap_sys_rawio"},
      {"another user that holds CAP_NET_RAW as an ambient capability",
       65534,
       true,
       false,
       RawIoInside("cap_net_raw,cap_sys_rawio"),
       {},
       "cap_net_raw"},
      {"another user that holds CAP_NET_RAW as an ambient capability, the right outside the "
       "bounding set",
       65534,
       false,
       false,
       RawIoOutside("cap_net_raw,cap_sys_rawio"),
       {},
       "cap_net_raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(FRoot / "log.txt");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if ((!c.inBoundingSet && !DropFromBoundingSet(CAP_SYS_RAWIO)) ||
          (!c.netRawInBoundingSet && !DropFromBoundingSet(CAP_NET_RAW))) {
        ::_exit(77);
      }
      if (!c.program.empty() && !MountAtProgramPath(c.program)) ::_exit(76);
      if (c.noNewPrivs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(79);
      if (c.user != 0 && !BecomeUser(c.user, c.user, c.ambient)) ::_exit(78);
      ::_exit(Smart("\n\n\n") == "301\nError: Access denied" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no right to drop CAP_SYS_RAWIO here";
    if (WEXITSTATUS(status) == 76) GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = FileContents(FRoot / "log.txt");
    EXPECT_TRUE(HoldsText(log, c.advice));
    // Root is not told to setcap the program, which would keep it from starting, nor is an
    // agent under no_new_privs, which the program file's capabilities do not reach, nor one
    // that holds the right.
    if (c.user == 0 || c.noNewPrivs || c.ambient == "cap_sys_rawio") {
      EXPECT_EQ(log.find("setcap cap_"), std::string::npos) << log;
    }
  }
}

// One run that writes both capability lines, ping's and the S.M.A.R.T. refusal's, in either
// order: setcap replaces the program file's whole set, so the second line's command names the
// capability the first line asked for as well, and following both lines in order leaves the file
// with both rights. A command names no capability outside the bounding set, with which the
// program would no longer start, but the ping line says the command that names it once the
// S.M.A.R.T. line's grant is made; it names the capabilities the agent holds as ambient ones,
// which a program file with capabilities ends. The ping line, like the S.M.A.R.T. line, says that
// the agent must be started again. Each order runs in a child process, a new run of the S.M.A.R.T.
// classes, as user 65534 in a group that net.ipv4.ping_group_range does not admit (ids above
// 2^31-1 never fall inside it), so that it can open no ICMP socket and holds no capability but an
// ambient one. The ping line's command, run as written on a copy of a program that shows its own
// capabilities, lets the copy start in a child set up as that one, with CAP_NET_RAW and the
// ambient right it held.
TEST_F(SmartLocal, TheLinesOfOneRunNameEveryCapabilityAskedForBefore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  MakeTree(Reach::EveryUser, 0777);  // the failure log, for user 65534 too
  Disk("sda", "ata-DISK_A", {Errno(EPERM), Errno(EPERM), Errno(EPERM)});
  const fs::path copy = FRoot / "cat";
  fs::copy_file("/bin/cat", copy);
  // A file system mounted nosuid ignores file capabilities at a program's start.
  struct statvfs mounted {};
  const bool startsWithFileCapabilities =
      ::statvfs(FRoot.c_str(), &mounted) == 0 && (mounted.f_flag & ST_NOSUID) == 0;
  const auto ping = [](const std::string& caps) {
    return "Give the agent CAP_NET_RAW (setcap " + caps + "+ep " + kProgramWord +
           "), then start it again, or let its group 3000000000 use datagram ICMP sockets";
  };
  const auto smart = [](const std::string& advice) {
    return "; it runs as user id 65534" + advice;
  };
  const struct {
    const char* name;
    bool pingFirst;
    std::string pingLine, smartLine;
    bool rawIoInBoundingSet = true;
    std::string ambient = {};  // a capability the child keeps as an ambient one
  } cases[] = {
      {"ping first", true, ping("cap_net_raw"), smart(RawIoInside("cap_net_raw,cap_sys_rawio"))},
      {"S.M.A.R.T. first", false, ping("cap_net_raw,cap_sys_rawio"),
       smart(RawIoInside("cap_sys_rawio"))},
      {"ping first, CAP_SYS_RAWIO outside the bounding set", true, ping("cap_net_raw"),
       smart(RawIoOutside("cap_net_raw,cap_sys_rawio")), false},
      {"S.M.A.R.T. first, CAP_SYS_RAWIO outside the bounding set", false,
       "Give the agent CAP_NET_RAW (setcap cap_net_raw+ep " + kProgramWord +
           "; once the earlier grant of CAP_SYS_RAWIO is made, setcap "
           "cap_net_raw,cap_sys_rawio+ep " +
           kProgramWord +
           " instead), then start it again, or let its group 3000000000 use datagram ICMP sockets",
       smart(RawIoOutside("cap_sys_rawio")), false},
      {"CAP_SYS_RAWIO held as an ambient capability", true, ping("cap_net_raw,cap_sys_rawio"),
       "; it runs as user id 65534), then start it again; in a container,", true, "cap_sys_rawio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    fs::remove(FRoot / "log.txt");
    // A child set up as the agent runs; true when it could be.
    const auto asTheAgent = [&c] {
      return (c.rawIoInBoundingSet || DropFromBoundingSet(CAP_SYS_RAWIO)) &&
             BecomeUser(65534, 3000000000u, c.ambient);
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!asTheAgent()) ::_exit(78);
      const auto echo = [] { return IcmpEcho4(htonl(INADDR_LOOPBACK), 64, 32, 1000, 0); };
      if (c.pingFirst && echo() != platform::kIpGeneralFailure) ::_exit(4);
      if (Smart("\n\n\n") != "301\nError: Access denied") ::_exit(1);
      if (!c.pingFirst && echo() != platform::kIpGeneralFailure) ::_exit(4);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string log = FileContents(FRoot / "log.txt");
    ASSERT_TRUE(HoldsText(log, c.pingLine));
    ASSERT_TRUE(HoldsText(log, c.smartLine));
    if (!startsWithFileCapabilities) continue;

    const std::string head = "Give the agent CAP_NET_RAW (";
    const size_t from = c.pingLine.find(head) + head.size();
    std::string command = c.pingLine.substr(from, c.pingLine.find_first_of(";)", from) - from);
    // The copy's path goes to the shell as its $0, so that sh reads it as it stands.
    command.replace(command.find(kProgramWord), kProgramWord.size(), "\"$0\"");
    ASSERT_EQ(RunProgram({"sh", "-c", command, copy.string()}, std::chrono::seconds(30)), 0)
        << command << " with $0 " << copy;
    const pid_t started = ::fork();
    ASSERT_GE(started, 0);
    if (started == 0) {
      const int out = ::open((FRoot / "status").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0 || ::dup2(out, 1) != 1 || !asTheAgent()) ::_exit(78);
      ::execl(copy.c_str(), copy.c_str(), "/proc/self/status", nullptr);
      ::_exit(errno == EPERM ? 126 : 127);
    }
    ASSERT_EQ(::waitpid(started, &status, 0), started);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << command;
    const uint64_t held = EffectiveCapabilities(FileContents(FRoot / "status"));
    EXPECT_NE(held & (1ull << CAP_NET_RAW), 0u) << command;
    cap_value_t ambient = 0;
    if (!c.ambient.empty() && cap_from_name(c.ambient.c_str(), &ambient) == 0) {
      EXPECT_NE(held & (1ull << ambient), 0u) << command;
    }
  }
}

TEST_F(SmartLocal, TheClassesAnswerQueriesInRootWmi) {
  SixDisks();
  std::vector<std::string> names, values;
  int32_t cols = 0, rows = 0;
  std::string error;
  ASSERT_TRUE(ExecWmiQuery(".", "root\\wmi", "", "",
                           "select InstanceName, PredictFailure from "
                           "MSStorageDriver_FailurePredictStatus",
                           names, values, 0, cols, rows, error))
      << error;
  ASSERT_EQ(rows, 4);
  const int32_t name = GridColumn(names, "instancename");
  const int32_t predict = GridColumn(names, "predictfailure");
  EXPECT_EQ(GridCell(values, cols, 0, name), "ata-DISK_A");
  EXPECT_EQ(GridCell(values, cols, 2, name), "ata-DISK_C");
  EXPECT_NE(GridCell(values, cols, 2, predict), GridCell(values, cols, 0, predict));

  OleArr data;
  ASSERT_TRUE(WmiGetArrayProperty("localhost", "root\\wmi", "", "",
                                  "MSStorageDriver_FailurePredictData", "VendorSpecific", data,
                                  error));
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(WmiValueText(data[0], 0), "array[0..511]");
  EXPECT_EQ(WmiValueText(data[3], 0), "array[0..37]");  // what the short reply brought

  EXPECT_FALSE(ExecWmiQuery(".", "root\\wmi", "", "", "select * from Win32_Process", names, values,
                            0, cols, rows, error));
  EXPECT_EQ(error, "Error: Invalid class");
  EXPECT_FALSE(ExecWmiQuery(".", "root\\other", "", "", "select * from Win32_Process", names,
                            values, 0, cols, rows, error));
  EXPECT_EQ(error, "Error: Invalid namespace");
}

}  // namespace
}  // namespace orvik
