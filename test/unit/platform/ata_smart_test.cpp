// S.M.A.R.T. through the SCSI-to-ATA translation: the command blocks, the registers in the sense
// data, and the disks of a recorded /sys and /dev tree with recorded pass-through replies.
#include "platform/ata_smart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "support/ata_smart_replies.h"
#include "support/other_user_files.h"
#include "support/proc.h"

namespace orvik::platform {
namespace {

namespace fs = std::filesystem;
using namespace test;

TEST(AtaSmart, CommandBlocksOfTheThreeSubcommands) {
  // ATA PASS-THROUGH(16): opcode, protocol, transfer flags, features, count, LBA low/mid/high
  // in bytes 8/10/12, device, command; byte for byte what smartctl 7.3 sends for "-A -H"
  // (READ THRESHOLDS with LBA low 1, RETURN STATUS with T_DIR and BYTE_BLOCK beside CK_COND).
  const std::array<uint8_t, 16> data = {0x85, 0x08, 0x0E, 0, 0xD0, 0, 1,    0,
                                        0,    0,    0x4F, 0, 0xC2, 0, 0xB0, 0};
  const std::array<uint8_t, 16> limits = {0x85, 0x08, 0x0E, 0, 0xD1, 0, 1,    0,
                                          1,    0,    0x4F, 0, 0xC2, 0, 0xB0, 0};
  const std::array<uint8_t, 16> status = {0x85, 0x06, 0x2C, 0, 0xDA, 0, 0,    0,
                                          0,    0,    0x4F, 0, 0xC2, 0, 0xB0, 0};
  EXPECT_EQ(SmartCommandBlock(kSmartReadData), data);
  EXPECT_EQ(SmartCommandBlock(kSmartReadThresholds), limits);
  EXPECT_EQ(SmartCommandBlock(kSmartReturnStatus), status);
}

TEST(AtaSmart, HealthFromTheReturnedRegisters) {
  TAtaPassThroughReply transportFailed = StatusReply(0x4F, 0xC2);
  transportFailed.FHostStatus = 3;  // timed out
  TAtaPassThroughReply errorBit = StatusReply(0x4F, 0xC2);
  errorBit.FSense[8 + 13] = 0x51;    // status with ERR
  TAtaPassThroughReply noRegisters;  // good status, no sense: the bridge dropped CK_COND
  TAtaPassThroughReply otherDescriptor = StatusReply(0x4F, 0xC2);
  otherDescriptor.FSense[8] = 0x00;  // an information descriptor, not the ATA one
  TAtaPassThroughReply cutShort = StatusReply(0xF4, 0x2C);
  cutShort.FSense.resize(8 + 10);
  // A busy device's registers are not valid (they may still hold the values sent), nor are
  // those of a transfer left open; the kernel's own translation counts both as errors.
  TAtaPassThroughReply busy = StatusReply(0x4F, 0xC2);
  busy.FSense[8 + 13] = 0xD0;
  TAtaPassThroughReply dataRequest = StatusReply(0x4F, 0xC2);
  dataRequest.FSense[8 + 13] = 0x58;
  // A command that ended in another sense key than "no sense" or "recovered error" did not
  // complete, whatever registers came with it.
  TAtaPassThroughReply hardwareError = StatusReply(0x4F, 0xC2);
  hardwareError.FSense[1] = 0x04;
  TAtaPassThroughReply fixedAborted = FixedStatusReply(0x4F, 0xC2);
  fixedAborted.FSense[2] = 0x0B;
  TAtaPassThroughReply noSense = StatusReply(0xF4, 0x2C);  // older translations: sense key 0
  noSense.FSense[1] = 0x00;
  noSense.FSense[3] = 0x00;
  const struct {
    const char* name;
    TAtaPassThroughReply reply;
    TSmartHealth health;
  } cases[] = {
      {"descriptor, good", StatusReply(0x4F, 0xC2), TSmartHealth::Good},
      {"descriptor, threshold exceeded", StatusReply(0xF4, 0x2C), TSmartHealth::ThresholdExceeded},
      {"fixed, good", FixedStatusReply(0x4F, 0xC2), TSmartHealth::Good},
      {"fixed, threshold exceeded", FixedStatusReply(0xF4, 0x2C), TSmartHealth::ThresholdExceeded},
      {"other register values", StatusReply(0x00, 0x00), TSmartHealth::Unknown},
      {"transport failure", transportFailed, TSmartHealth::Unknown},
      {"ATA error", errorBit, TSmartHealth::Unknown},
      {"no registers", noRegisters, TSmartHealth::Unknown},
      {"no ATA descriptor", otherDescriptor, TSmartHealth::Unknown},
      {"descriptor cut short", cutShort, TSmartHealth::Unknown},
      {"device busy", busy, TSmartHealth::Unknown},
      {"data request", dataRequest, TSmartHealth::Unknown},
      {"hardware error", hardwareError, TSmartHealth::Unknown},
      {"fixed, aborted command", fixedAborted, TSmartHealth::Unknown},
      {"descriptor, no sense", noSense, TSmartHealth::ThresholdExceeded},
  };
  for (const auto& c : cases) EXPECT_EQ(SmartHealthFromReply(c.reply), c.health) << c.name;
}

// The "ata-MODEL_SERIAL" name of identity blocks of emulated SATA disks given these models and
// serial numbers, and the name udev 252 made of each on a Linux kernel: blanks at the start
// dropped (a vertical tab is no blank but white space), each run of white space inside one "_",
// "\x" kept, valid UTF-8 kept, each other byte "_".
TEST(AtaSmart, TheByIdNameOfAnIdentityBlock) {
  // The recorded block with the model in words 27-46 and the serial number in words 10-19, as QEMU
  // writes them: padded with spaces, the first character of each word in its high byte.
  const auto block = [](const std::string& model, const std::string& serial) {
    std::vector<uint8_t> b = QemuIdentity().FData;
    const auto put = [&b](size_t word, size_t words, const std::string& text) {
      for (size_t i = 0; i < 2 * words; ++i) {
        b[(2 * word + i) ^ 1] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
      }
    };
    put(27, 20, model);
    put(10, 10, serial);
    return b;
  };
  const struct {
    std::string model, serial, name;
  } cases[] = {
      {"QEMU HARDDISK", "AB \t CD", "ata-QEMU_HARDDISK_AB_CD"},
      {"QEMU HARDDISK", "\x0bVT1", "ata-QEMU_HARDDISK__VT1"},
      {"  Lead  Model \x0c X ", "FF1", "ata-Lead_Model_X_FF1"},
      {"QEMU HARDDISK", "A/B%C$D*E", "ata-QEMU_HARDDISK_A_B_C_D_E"},
      {"QEMU HARDDISK", "Q\\x41Z", "ata-QEMU_HARDDISK_Q\\x41Z"},
      {"Disk (v2) \xc3\xa9", "S\xc3\x89R1", "ata-Disk__v2__\xc3\xa9_S\xc3\x89R1"},
      // "Mo\x7fdel\xa0X" and "\xff\xfeAB", the hex digits after an escape escaped as well.
      {"Mo\x7f\x64\x65l\xa0X", "\xff\xfe\x41\x42", "ata-Mo_del_X___AB"},
      {"QEMU HARDDISK", "N\xef\xb7\x90\xf0\x9f\x98\x80\xed\xa0\x80",
       "ata-QEMU_HARDDISK_N___\xf0\x9f\x98\x80___"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtaByIdName(block(c.model, c.serial)), c.name) << c.model << " / " << c.serial;
  }
}

// A /sys and /dev tree in a folder of its own.
class AtaSmartTree : public ::testing::Test {
 protected:
  void SetUp() override { MakeTree(Reach::Owner); }
  void TearDown() override { SetAtaSmartConfig({}); }

  // An empty tree in a new folder, made where reach asks (the tree made before is removed). Its
  // folders are open to every user (0755 whatever the umask), for a child that reads the tree
  // as another user.
  void MakeTree(Reach reach) {
    FFolder.emplace("ata_smart", reach, 0755);
    FRoot = FFolder->Path();
    MakeFoldersWithMode(FRoot / "sys/block");
    MakeFoldersWithMode(FRoot / "dev/disk/by-id");
    FConfig.FSysRoot = (FRoot / "sys").string();
    FConfig.FDevRoot = (FRoot / "dev").string();
  }

  void Disk(const std::string& kernelName, std::vector<std::string> byId = {}) {
    MakeFoldersWithMode(FRoot / "sys/block" / kernelName);
    for (const std::string& link : byId) {
      fs::create_symlink("../../" + kernelName, FRoot / "dev/disk/by-id" / link);
    }
  }
  std::string Node(const std::string& kernelName) { return (FRoot / "dev" / kernelName).string(); }

  std::optional<TempDir> FFolder;
  fs::path FRoot;
  TAtaSmartConfig FConfig;
};

TEST_F(AtaSmartTree, NamesOrderAndWhatEachDiskAnswered) {
  Disk("sda", {"wwn-0x5000c500a1b2c3d4", "ata-ST4000DM004-2CV104_ZFN0AAAA"});
  Disk("sdb", {"usb-JMicron_Generic_0123456789-0:0"});
  Disk("sdc");  // no udev names
  Disk("sdd", {"ata-QEMU_HARDDISK_QM00001"});
  Disk("sde", {"ata-WDC_WD10EZEX-00BN5A0_WD-WCC3F0000001"});
  Disk("vda");                                   // not a SCSI disk: never asked
  Disk("nvme0n1", {"nvme-Samsung_SSD_980_S6"});  // neither
  // Partitions have names of their own.
  fs::create_symlink("../../sda1", FRoot / "dev/disk/by-id/ata-ST4000DM004-2CV104_ZFN0AAAA-part1");
  fs::create_symlink("../../sdc1", FRoot / "dev/disk/by-id/ata-ANOTHER_DISK-part1");

  TRecordedDisks recorded;
  recorded[Node("sda")] = {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)};
  recorded[Node("sdb")] = {FailingAttribute(), SoundLimits(), StatusReply(0x4F, 0xC2)};
  recorded[Node("sdc")] = {Short(Sound(), 2 + 12 * 2), SoundLimits(), StatusReply(0xF4, 0x2C)};
  recorded[Node("sdd")] = {DeviceError(), DeviceError(), IllegalRequest()};
  recorded[Node("sde")] = {FailingAttribute(), SoundLimits(), TAtaPassThroughReply{}};
  std::vector<std::string> asked;
  FConfig.FPassThrough = Recorded(recorded, &asked);

  std::vector<TAtaSmartDisk> disks = ReadAtaSmartDisks(FConfig);
  ASSERT_EQ(disks.size(), 5u);
  // Sorted by name: the ATA names, the kernel name of the disk without one, the USB name.
  EXPECT_EQ(disks[0].FName, "ata-QEMU_HARDDISK_QM00001");
  EXPECT_EQ(disks[1].FName, "ata-ST4000DM004-2CV104_ZFN0AAAA");
  EXPECT_EQ(disks[2].FName, "ata-WDC_WD10EZEX-00BN5A0_WD-WCC3F0000001");
  EXPECT_EQ(disks[3].FName, "sdc");
  EXPECT_EQ(disks[4].FName, "usb-JMicron_Generic_0123456789-0:0");
  for (const std::string& device : asked) {
    EXPECT_TRUE(device == Node("sda") || device == Node("sdb") || device == Node("sdc") ||
                device == Node("sdd") || device == Node("sde"))
        << device;
  }

  const TAtaSmartDisk& qemu = disks[0];  // a virtual disk that refuses the command
  EXPECT_EQ(qemu.FState, TAtaSmartState::NoAnswer);
  EXPECT_TRUE(qemu.FData.empty());

  const TAtaSmartDisk& sound = disks[1];
  EXPECT_EQ(sound.FState, TAtaSmartState::Ok);
  EXPECT_EQ(sound.FDevice, Node("sda"));
  EXPECT_EQ(sound.FData, Sound().FData);
  EXPECT_EQ(sound.FThresholds, SoundLimits().FData);
  EXPECT_EQ(sound.FHealth, TSmartHealth::Good);
  EXPECT_FALSE(sound.FPredictFailure);

  // The registers did not come back: the failing attribute decides.
  const TAtaSmartDisk& noStatus = disks[2];
  EXPECT_EQ(noStatus.FState, TAtaSmartState::Ok);
  EXPECT_EQ(noStatus.FHealth, TSmartHealth::Unknown);
  EXPECT_TRUE(noStatus.FPredictFailure);

  const TAtaSmartDisk& predicted = disks[3];  // the drive says so; the data came short
  EXPECT_EQ(predicted.FState, TAtaSmartState::Ok);
  EXPECT_TRUE(predicted.FPredictFailure);
  EXPECT_EQ(predicted.FData.size(), 2u + 12 * 2);

  const TAtaSmartDisk& failing = disks[4];  // an attribute fails, the drive's status is good
  EXPECT_EQ(failing.FState, TAtaSmartState::Ok);
  EXPECT_FALSE(failing.FPredictFailure);
}

// Without the drive's own status, only the 30 attribute slots (bytes 2-361) are read: the
// bytes after them are the self-test and capability fields and vendor-specific bytes, in the
// threshold block too, and no attribute of a sound disk.
TEST_F(AtaSmartTree, TheAttributeRuleReadsOnlyTheAttributeTable) {
  Disk("sda");
  TAtaPassThroughReply data = Sound(), limits = SoundLimits();
  // At byte 398 ("slot" 33): an odd vendor byte after a non-zero one and a low byte two on, and
  // a vendor byte of the threshold block above it.
  data.FData[398] = 0x01;
  data.FData[399] = 0x01;
  data.FData[401] = 0x05;
  limits.FData[399] = 0x10;
  TRecordedDisks recorded;
  recorded[Node("sda")] = {data, limits, TAtaPassThroughReply{}};
  FConfig.FPassThrough = Recorded(recorded, nullptr);
  std::vector<TAtaSmartDisk> disks = ReadAtaSmartDisks(FConfig);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].FState, TAtaSmartState::Ok);
  EXPECT_EQ(disks[0].FHealth, TSmartHealth::Unknown);
  EXPECT_FALSE(disks[0].FPredictFailure);
}

TEST_F(AtaSmartTree, RefusalsAndDisksWithoutPassThrough) {
  Disk("sda");
  Disk("sdb");
  Disk("sdc");
  Disk("sdd");
  TRecordedDisks recorded;
  recorded[Node("sda")] = {Errno(EACCES), Errno(EACCES), Errno(EACCES)};          // the node
  recorded[Node("sdb")] = {Errno(EPERM), Errno(EPERM), StatusReply(0x4F, 0xC2)};  // the command
  recorded[Node("sdc")] = {Errno(ENOTTY), Errno(ENOTTY), Errno(ENOTTY)};
  TAtaPassThroughReply noData = Sound();
  noData.FResid = 512;
  recorded[Node("sdd")] = {noData, SoundLimits(), StatusReply(0x4F, 0xC2)};
  FConfig.FPassThrough = Recorded(recorded, nullptr);
  std::vector<TAtaSmartDisk> disks = ReadAtaSmartDisks(FConfig);
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[0].FState, TAtaSmartState::AccessDenied);
  EXPECT_EQ(disks[1].FState, TAtaSmartState::AccessDenied);
  EXPECT_EQ(disks[2].FState, TAtaSmartState::NoAnswer);
  EXPECT_EQ(disks[3].FState, TAtaSmartState::NoAnswer);
}

// The SG_IO path itself, on nodes that are no disks.
TEST_F(AtaSmartTree, TheKernelPathOnNodesThatAreNoDisks) {
  MakeTree(Reach::EveryUser);  // for the child below, when it runs as another user
  Disk("sda");  // a plain file: the ioctl is refused as not applicable
  Disk("sdb");  // no node at all
  Disk("sdc");  // a node the agent may not open
  std::ofstream(Node("sda")) << "not a disk";
  std::ofstream(Node("sdc")) << "not a disk";
  ASSERT_EQ(::chmod(Node("sdc").c_str(), 0600), 0);
  std::vector<TAtaSmartDisk> disks = ReadAtaSmartDisks(FConfig);
  ASSERT_EQ(disks.size(), 3u);
  for (const TAtaSmartDisk& disk : disks) {
    EXPECT_EQ(disk.FState, TAtaSmartState::NoAnswer) << disk.FName;
  }

  // Without the right to open the node: a child process under another user, or the owner of
  // a node that nobody may read.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::getuid() == 0) {
      if (::setuid(65534) != 0) ::_exit(10);
    } else if (::chmod(Node("sdc").c_str(), 0) != 0) {
      ::_exit(10);
    }
    std::vector<TAtaSmartDisk> seen = ReadAtaSmartDisks(FConfig);
    ::_exit(seen.size() == 3 && seen[2].FState == TAtaSmartState::AccessDenied ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A disk that answered keeps its place in the list of this machine's disks while it is silent or
// gone; a kernel name that stood in for a disk before udev named it does not stay beside it, also
// once the disk is gone.
TEST_F(AtaSmartTree, ADiskThatAnsweredKeepsItsPlace) {
  Disk("sda", {"ata-DISK_A"});
  Disk("sdb", {"ata-DISK_B"});
  Disk("sdc");  // not named yet
  Disk("sdd", {"wwn-0x5000c500a1b2c3d4"});
  Disk("sde");  // neither
  TRecordedDisks recorded;
  for (const char* node : {"sda", "sdb", "sdc", "sde"}) {
    recorded[Node(node)] = {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)};
  }
  recorded[Node("sdc")].FIdentity = QemuIdentity();
  recorded[Node("sde")].FIdentity = QemuIdentityWithWwn();
  recorded[Node("sdd")] = {IllegalRequest(), IllegalRequest(), IllegalRequest()};
  FConfig.FPassThrough = Recorded(&recorded, nullptr);
  FConfig.FKeptFor = std::chrono::milliseconds(0);
  SetAtaSmartConfig(FConfig);
  std::vector<TAtaSmartDisk> disks = LocalAtaSmartDisks();
  ASSERT_EQ(disks.size(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(disks[k].FAnsweredSinceStart, disks[k].FName != "wwn-0x5000c500a1b2c3d4")
        << disks[k].FName;
  }

  // S.M.A.R.T. switched off on the first disk, the second pulled out, the third named by udev,
  // the fifth named by udev and hung.
  recorded[Node("sda")] = {DeviceError(), DeviceError(), StatusReply(0x4F, 0xC2)};
  fs::remove_all(FRoot / "sys/block/sdb");
  fs::create_symlink("../../sdc", FRoot / "dev/disk/by-id/ata-QEMU_HARDDISK_QM00001");
  fs::create_symlink("../../sde", FRoot / "dev/disk/by-id/ata-QEMU_HARDDISK_WD-WCC3F0000001");
  recorded[Node("sde")] = {Sound(), SoundLimits(), TimedOutReply()};
  const auto names = [](const std::vector<TAtaSmartDisk>& list) {
    std::vector<std::string> out;
    for (const TAtaSmartDisk& d : list) out.push_back(d.FName);
    return out;
  };
  const std::vector<std::string> all = {"ata-DISK_A", "ata-DISK_B", "ata-QEMU_HARDDISK_QM00001",
                                        "ata-QEMU_HARDDISK_WD-WCC3F0000001",
                                        "wwn-0x5000c500a1b2c3d4"};
  disks = LocalAtaSmartDisks();
  ASSERT_EQ(names(disks), all);
  EXPECT_EQ(disks[0].FState, TAtaSmartState::NoAnswer);
  EXPECT_TRUE(disks[0].FAnsweredSinceStart);
  EXPECT_TRUE(disks[0].FData.empty());
  EXPECT_EQ(disks[1].FState, TAtaSmartState::NoAnswer);
  EXPECT_TRUE(disks[1].FAnsweredSinceStart);
  EXPECT_EQ(disks[2].FState, TAtaSmartState::Ok);
  EXPECT_EQ(disks[3].FState, TAtaSmartState::TimedOut);
  EXPECT_TRUE(disks[3].FAnsweredSinceStart);  // it answered as "sde"
  EXPECT_FALSE(disks[4].FAnsweredSinceStart);

  // The third disk pulled out too: it stays once, under its by-id name.
  fs::remove_all(FRoot / "sys/block/sdc");
  fs::remove(FRoot / "dev/disk/by-id/ata-QEMU_HARDDISK_QM00001");
  disks = LocalAtaSmartDisks();
  ASSERT_EQ(names(disks), all);
  EXPECT_EQ(disks[2].FState, TAtaSmartState::NoAnswer);
  EXPECT_TRUE(disks[2].FAnsweredSinceStart);

  // A new configuration is a new start: only the disks that answer are marked.
  recorded[Node("sde")] = {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)};
  SetAtaSmartConfig(FConfig);
  disks = LocalAtaSmartDisks();
  ASSERT_EQ(names(disks),
            (std::vector<std::string>{"ata-DISK_A", "ata-QEMU_HARDDISK_WD-WCC3F0000001",
                                      "wwn-0x5000c500a1b2c3d4"}));
  EXPECT_FALSE(disks[0].FAnsweredSinceStart);
  EXPECT_TRUE(disks[1].FAnsweredSinceStart);
  EXPECT_FALSE(disks[2].FAnsweredSinceStart);
}

// A command the kernel gave up on comes back after its whole wait as an aborted command without
// an additional sense code; a disk that aborts a command answers the same at once, which is no
// time-out. Other drivers and older kernels say DID_TIME_OUT, DRIVER_TIMEOUT or ETIMEDOUT. A
// time-out ends the disk's reading at that command.
TEST_F(AtaSmartTree, WhatCountsAsATimeOut) {
  using namespace std::chrono_literals;
  TAtaPassThroughReply early = TimedOutReply();
  early.FDuration = FConfig.FCommandWait - 1ms;
  TAtaPassThroughReply hostTimedOut, driverTimedOut;
  hostTimedOut.FHostStatus = 0x03;
  driverTimedOut.FDriverStatus = 0x06;
  const struct {
    const char* name;
    TAtaPassThroughReply status, data;
    TAtaSmartState state;
    long commands;  // RETURN STATUS first, then READ DATA and READ THRESHOLDS
  } cases[] = {
      {"kernel gave up on RETURN STATUS", TimedOutReply(), Sound(), TAtaSmartState::TimedOut, 1},
      {"kernel gave up on READ DATA", StatusReply(0x4F, 0xC2), TimedOutReply(),
       TAtaSmartState::TimedOut, 2},
      // RETURN STATUS aborted before its wait was over: the drive's status is not known, and the
      // attributes are read.
      {"aborted before the wait", early, Sound(), TAtaSmartState::Ok, 3},
      {"READ DATA aborted by the disk", StatusReply(0x4F, 0xC2), DeviceError(),
       TAtaSmartState::NoAnswer, 2},
      {"DID_TIME_OUT", hostTimedOut, Sound(), TAtaSmartState::TimedOut, 1},
      {"DRIVER_TIMEOUT", driverTimedOut, Sound(), TAtaSmartState::TimedOut, 1},
      {"ETIMEDOUT", Errno(ETIMEDOUT), Sound(), TAtaSmartState::TimedOut, 1},
  };
  TRecordedDisks recorded;
  std::vector<std::string> nodes;
  for (const auto& c : cases) {
    nodes.push_back("sd" + std::string(1, static_cast<char>('a' + nodes.size())));
    Disk(nodes.back());
    recorded[Node(nodes.back())] = {c.data, SoundLimits(), c.status};
  }
  std::vector<std::string> asked;
  FConfig.FPassThrough = Recorded(recorded, &asked);
  std::vector<TAtaSmartDisk> disks = ReadAtaSmartDisks(FConfig);
  ASSERT_EQ(disks.size(), std::size(cases));
  for (size_t k = 0; k < disks.size(); ++k) {
    EXPECT_EQ(disks[k].FState, cases[k].state) << cases[k].name;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), Node(nodes[k])), cases[k].commands)
        << cases[k].name;
  }
}

// A disk whose command timed out is not asked again until its time left out is over.
TEST_F(AtaSmartTree, ADiskWhoseCommandTimedOutIsLeftOutForAWhile) {
  Disk("sda");
  Disk("sdb");
  Disk("sdc");
  TRecordedDisks recorded;
  recorded[Node("sda")] = {Sound(), SoundLimits(), TimedOutReply()};
  recorded[Node("sdb")] = {TimedOutReply(), SoundLimits(), StatusReply(0x4F, 0xC2)};
  recorded[Node("sdc")] = {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)};
  std::vector<std::string> asked;
  FConfig.FPassThrough = Recorded(&recorded, &asked);
  FConfig.FKeptFor = std::chrono::milliseconds(0);
  const auto askedOf = [&](const char* node) { return std::count(asked.begin(), asked.end(), Node(node)); };
  for (const auto leftOut : {std::chrono::hours(1), std::chrono::hours(0)}) {
    FConfig.FLeftOutFor = leftOut;
    SetAtaSmartConfig(FConfig);
    asked.clear();
    for (int round = 0; round < 2; ++round) {
      std::vector<TAtaSmartDisk> disks = LocalAtaSmartDisks();
      ASSERT_EQ(disks.size(), 3u);
      EXPECT_EQ(disks[0].FState, TAtaSmartState::TimedOut);
      EXPECT_EQ(disks[1].FState, TAtaSmartState::TimedOut);
      EXPECT_TRUE(disks[1].FData.empty());
      EXPECT_EQ(disks[2].FState, TAtaSmartState::Ok);
    }
    // Under a kernel name IDENTIFY DEVICE comes first.
    const int rounds = leftOut.count() > 0 ? 1 : 2;
    EXPECT_EQ(askedOf("sda"), 2 * rounds) << leftOut.count();  // and RETURN STATUS only
    EXPECT_EQ(askedOf("sdb"), 3 * rounds) << leftOut.count();  // and READ DATA
    EXPECT_EQ(askedOf("sdc"), 8);
  }
}

// The time left out belongs to the disk, not to its node: a disk that takes the node of one that
// timed out is asked at once, the disk that timed out stays left out on another node, and one
// that timed out before udev named it stays left out under its new name.
TEST_F(AtaSmartTree, TheTimeLeftOutBelongsToTheDisk) {
  Disk("sda", {"ata-HUNG"});
  Disk("sdc");  // not named yet
  TRecordedDisks recorded;
  recorded[Node("sda")] = {Sound(), SoundLimits(), TimedOutReply()};
  recorded[Node("sdc")] = {Sound(), SoundLimits(), TimedOutReply(), QemuIdentity()};
  std::vector<std::string> asked;
  FConfig.FPassThrough = Recorded(&recorded, &asked);
  FConfig.FKeptFor = std::chrono::milliseconds(0);
  SetAtaSmartConfig(FConfig);
  std::vector<TAtaSmartDisk> disks = LocalAtaSmartDisks();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].FState, TAtaSmartState::TimedOut);
  EXPECT_EQ(disks[1].FState, TAtaSmartState::TimedOut);

  // The hung disk is moved to the second port and a sound one takes its node; udev names the
  // third.
  fs::remove(FRoot / "dev/disk/by-id/ata-HUNG");
  fs::create_symlink("../../sda", FRoot / "dev/disk/by-id/ata-NEW");
  recorded[Node("sda")] = {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)};
  Disk("sdb", {"ata-HUNG"});
  recorded[Node("sdb")] = {Sound(), SoundLimits(), TimedOutReply()};
  fs::create_symlink("../../sdc", FRoot / "dev/disk/by-id/ata-QEMU_HARDDISK_QM00001");
  disks = LocalAtaSmartDisks();
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].FName, "ata-HUNG");
  EXPECT_EQ(disks[0].FState, TAtaSmartState::TimedOut);
  EXPECT_EQ(disks[1].FName, "ata-NEW");
  EXPECT_EQ(disks[1].FState, TAtaSmartState::Ok);
  EXPECT_EQ(disks[2].FName, "ata-QEMU_HARDDISK_QM00001");
  EXPECT_EQ(disks[2].FState, TAtaSmartState::TimedOut);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Node("sda")), 1 + 3);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Node("sdb")), 0);
  // IDENTIFY DEVICE and RETURN STATUS under the kernel name.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Node("sdc")), 2);
}

// What was kept under a kernel name (the time left out, that the disk answered) passes to the
// by-id name udev gives the node only when that name is the whole "ata-MODEL_SERIAL" name udev
// builds from the identity block the disk sent under the kernel name, or its "wwn-" name; another
// disk that took the node (also one whose serial number ends in the first one's, or another model
// with the same serial number), or a disk whose identity never came, starts afresh, and the kernel
// name's data is dropped. A later reading under the kernel name that brings no identity drops the
// one kept.
TEST_F(AtaSmartTree, WhatWasKeptUnderAKernelNamePassesOnlyToTheSameDisk) {
  const TRecordedDisk hung = {Sound(), SoundLimits(), TimedOutReply(), QemuIdentity()};
  const TRecordedDisk hungWithWwn = {Sound(), SoundLimits(), TimedOutReply(),
                                     QemuIdentityWithWwn()};
  const TRecordedDisk hungAtIdentity = {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2),
                                        TimedOutReply()};
  const TRecordedDisk sound = {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2), QemuIdentity()};
  const TRecordedDisk silent = {DeviceError(), DeviceError(), DeviceError()};
  const TRecordedDisk hungWithoutIdentity = {Sound(), SoundLimits(), TimedOutReply()};
  const struct {
    const char* name;
    TRecordedDisk before;
    std::vector<std::string> byId;  // udev's names of the node then
    TRecordedDisk after;
    TAtaSmartState state;
    bool answeredSinceStart;
    long asked;  // commands once named
    // A reading under the kernel name after the first one, before udev names the node.
    std::optional<TRecordedDisk> thenUnnamed = std::nullopt;
  } cases[] = {
      {"the hung disk by its serial number",
       hung,
       {"ata-QEMU_HARDDISK_QM00001"},
       hung,
       TAtaSmartState::TimedOut,
       false,
       0},
      {"the hung disk by its world-wide name",
       hungWithWwn,
       {"wwn-0x50014ee2b0c1d2e3"},
       hung,
       TAtaSmartState::TimedOut,
       false,
       0},
      {"a sound disk took the hung disk's node",
       hung,
       {"ata-QEMU_HARDDISK_WD-WCC3F0000001", "wwn-0x50014ee2b0c1d2e3"},
       sound,
       TAtaSmartState::Ok,
       true,
       3},
      {"the hung disk sent no identity",
       hungAtIdentity,
       {"ata-QEMU_HARDDISK_QM00001"},
       hung,
       TAtaSmartState::TimedOut,
       false,
       1},
      {"the disk that answered, now silent",
       sound,
       {"ata-QEMU_HARDDISK_QM00001"},
       silent,
       TAtaSmartState::NoAnswer,
       true,
       2},
      {"a silent disk took the node of one that answered",
       sound,
       {"ata-QEMU_HARDDISK_WD-WCC3F0000001"},
       silent,
       TAtaSmartState::NoAnswer,
       false,
       2},
      // udev's name of a disk whose serial number is "X QM00001".
      {"a sound disk whose serial number ends in the hung disk's took its node",
       hung,
       {"ata-QEMU_HARDDISK_X_QM00001"},
       sound,
       TAtaSmartState::Ok,
       true,
       3},
      {"a sound disk of another model with the hung disk's serial number took its node",
       hung,
       {"ata-WDC_WD10EZEX-00BN5A0_QM00001"},
       sound,
       TAtaSmartState::Ok,
       true,
       3},
      // The disk that answered is moved away, one that sends no identity hangs on the node, and
      // the first one comes back before udev names the node: the pause is not its own.
      {"a disk without an identity hung on the node in between",
       sound,
       {"ata-QEMU_HARDDISK_QM00001"},
       sound,
       TAtaSmartState::Ok,
       true,
       3,
       hungWithoutIdentity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(FRoot / "dev/disk/by-id");
    fs::create_directories(FRoot / "dev/disk/by-id");
    Disk("sda");
    TRecordedDisks recorded;
    recorded[Node("sda")] = c.before;
    std::vector<std::string> asked;
    FConfig.FPassThrough = Recorded(&recorded, &asked);
    FConfig.FKeptFor = std::chrono::milliseconds(0);
    SetAtaSmartConfig(FConfig);
    std::vector<TAtaSmartDisk> disks = LocalAtaSmartDisks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].FName, "sda");
    if (c.thenUnnamed) {
      recorded[Node("sda")] = *c.thenUnnamed;
      disks = LocalAtaSmartDisks();
      ASSERT_EQ(disks.size(), 1u);
      EXPECT_EQ(disks[0].FState, TAtaSmartState::TimedOut);
    }

    for (const std::string& link : c.byId) {
      fs::create_symlink("../../sda", FRoot / "dev/disk/by-id" / link);
    }
    recorded[Node("sda")] = c.after;
    asked.clear();
    disks = LocalAtaSmartDisks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].FName, c.byId.front());
    EXPECT_EQ(disks[0].FState, c.state);
    EXPECT_EQ(disks[0].FAnsweredSinceStart, c.answeredSinceStart);
    EXPECT_EQ(static_cast<long>(asked.size()), c.asked);
  }
}

// A pass-through whose commands to one node are held until the test ends; they then end as
// timed out. The other nodes play recorded replies.
class THeldDisk {
 public:
  THeldDisk(std::string node, TRecordedDisks others)
      : FNode(std::move(node)), FOthers(Recorded(std::move(others), nullptr)) {}
  ~THeldDisk() {
    std::unique_lock lock(FLock);
    FReleased = true;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FInside == 0; });
  }

  TAtaPassThrough PassThrough() {
    return [this](const std::string& device, const std::array<uint8_t, 16>& cdb, size_t length) {
      if (device != FNode) return FOthers(device, cdb, length);
      std::unique_lock lock(FLock);
      ++FCommands;
      ++FInside;
      FChanged.notify_all();
      FChanged.wait(lock, [this] { return FReleased; });
      --FInside;
      FChanged.notify_all();
      return TimedOutReply();
    };
  }
  bool WaitForACommand() {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::minutes(2), [this] { return FCommands > 0; });
  }
  int Commands() {
    std::lock_guard lock(FLock);
    return FCommands;
  }

 private:
  const std::string FNode;
  const TAtaPassThrough FOthers;
  std::mutex FLock;
  std::condition_variable FChanged;
  int FCommands = 0, FInside = 0;
  bool FReleased = false;
};

// A disk that does not answer holds each caller no longer than one command's wait after its
// reading began, whether the caller began it or came while it was in progress, and is asked
// once: the callers below all come back while its first command is still held.
TEST_F(AtaSmartTree, AStuckDiskHoldsNoCallerLongerThanOneCommandsWait) {
  Disk("sda", {"ata-STUCK"});
  Disk("sdb", {"ata-SOUND"});
  std::future<std::vector<TAtaSmartDisk>> callers[3];
  TRecordedDisks sound;
  sound[Node("sdb")] = {Sound(), SoundLimits(), StatusReply(0x4F, 0xC2)};
  THeldDisk held(Node("sda"), sound);  // let go after the callers, or when the test fails
  FConfig.FPassThrough = held.PassThrough();
  FConfig.FCommandWait = std::chrono::seconds(5);  // the sound disk answers long before
  FConfig.FKeptFor = std::chrono::milliseconds(0);
  SetAtaSmartConfig(FConfig);

  callers[0] = std::async(std::launch::async, LocalAtaSmartDisks);
  ASSERT_TRUE(held.WaitForACommand());
  callers[1] = std::async(std::launch::async, LocalAtaSmartDisks);  // while the first waits
  ASSERT_EQ(callers[1].wait_for(std::chrono::minutes(2)), std::future_status::ready);
  callers[2] = std::async(std::launch::async, LocalAtaSmartDisks);  // after the wait
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    std::vector<TAtaSmartDisk> disks = caller.get();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].FName, "ata-SOUND");
    EXPECT_EQ(disks[0].FState, TAtaSmartState::Ok);
    EXPECT_EQ(disks[1].FName, "ata-STUCK");
    EXPECT_EQ(disks[1].FState, TAtaSmartState::TimedOut);
  }
  EXPECT_EQ(held.Commands(), 1);
}

}  // namespace
}  // namespace orvik::platform
