// S.M.A.R.T. data of this machine's ATA disks through the kernel's SCSI-to-ATA translation: the
// SMART command (READ DATA, READ THRESHOLDS, RETURN STATUS) sent as an ATA PASS-THROUGH(16)
// command with the SG_IO ioctl on the disk's block device. SATA disks, disks behind SAS
// controllers and USB bridges that pass the command answer; virtual disks, NVMe disks and bridges
// that do not translate the command do not.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvik::platform {

// What the kernel gave back for one pass-through command.
struct TAtaPassThroughReply {
  int FErrno = 0;            // of open() or ioctl(); 0 when the command reached the disk
  uint8_t FStatus = 0;       // SCSI status: 0 good, 2 check condition
  uint16_t FHostStatus = 0;  // transport failure when not 0
  uint16_t FDriverStatus = 0;
  int32_t FResid = 0;  // bytes of the data phase that did not come
  std::vector<uint8_t> FSense;
  // How long the command took, as the kernel measured it: a command it gave up on comes back
  // only after its whole wait.
  std::chrono::milliseconds FDuration{0};
  std::vector<uint8_t> FData;  // the data buffer, dataLength bytes
};

// Sends one command to a device node and reads dataLength bytes (0: no data phase).
using TAtaPassThrough = std::function<TAtaPassThroughReply(
    const std::string& device, const std::array<uint8_t, 16>& cdb, size_t dataLength)>;

// The SMART subcommands used here (the ATA features register).
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadThresholds = 0xD1;
constexpr uint8_t kSmartReturnStatus = 0xDA;
// The ATA command IDENTIFY DEVICE: the disk's 512-byte identity block.
constexpr uint8_t kAtaIdentifyDevice = 0xEC;

// The by-id name udev gives an ATA disk from its identity block (IDENTIFY DEVICE):
// "ata-MODEL_SERIAL", the model (words 27-46) and the serial number (words 10-19) as udev's ata_id
// writes them. Empty for a disk without a serial number (udev names it "ata-MODEL", which does not
// tell it from another disk of the same model) and for a block too short to hold both.
std::string AtaByIdName(const std::vector<uint8_t>& identityBlock);

// The ATA PASS-THROUGH(16) command block of a SMART subcommand: READ DATA and READ THRESHOLDS
// read one 512-byte block (PIO data-in); RETURN STATUS has no data and asks for the registers
// back in the sense data.
std::array<uint8_t, 16> SmartCommandBlock(uint8_t feature);

enum class TAtaSmartState {
  Ok,            // both blocks came
  NoAnswer,      // no node, no pass-through, a device or transport error: not a S.M.A.R.T. disk
  AccessDenied,  // the node or the command was refused (EACCES, EPERM)
  // A command did not end within its wait, or the disk is left out for a while after one did.
  TimedOut,
};

// The drive's own prediction from RETURN STATUS.
enum class TSmartHealth { Unknown, Good, ThresholdExceeded };

struct TAtaSmartDisk {
  std::string FName;    // the /dev/disk/by-id name ("ata-MODEL_SERIAL"), else the kernel name
  std::string FDevice;  // the node the commands went to
  TAtaSmartState FState = TAtaSmartState::NoAnswer;
  int FError = 0;  // the errno of a refusal
  // The disk answered a reading since the configuration was set (the agent started): this one,
  // or an earlier one while this one found it silent, or gone from the machine.
  bool FAnsweredSinceStart = false;
  std::vector<uint8_t> FData;        // READ DATA: the bytes the disk sent, 512 at most
  std::vector<uint8_t> FThresholds;  // READ THRESHOLDS, the same way
  TSmartHealth FHealth = TSmartHealth::Unknown;
  // RETURN STATUS, or, when the registers did not come back, whether a pre-failure attribute is
  // at or below its threshold (the rule the drive's own status follows).
  bool FPredictFailure = false;
};

// The health that the returned registers of RETURN STATUS carry (the LBA mid and high
// registers, in either sense data format).
TSmartHealth SmartHealthFromReply(const TAtaPassThroughReply& reply);

struct TAtaSmartConfig {
  std::string FSysRoot = "/sys";  // disks are the sd* entries of <FSysRoot>/block
  std::string FDevRoot = "/dev";  // nodes <FDevRoot>/<kernel name>, names from disk/by-id
  TAtaPassThrough FPassThrough;   // empty: the SG_IO ioctl, each command given FCommandWait
  // How long one command may take (a disk in standby spins up first). No caller waits longer
  // than this for a disk's reading.
  std::chrono::milliseconds FCommandWait{15000};
  // How long a disk's reading serves, so that the engines' reads of the three classes one after
  // the other see the same disks and send each command once.
  std::chrono::milliseconds FKeptFor{2000};
  // How long a disk whose command timed out is left out of readings: the disk, by its name,
  // whichever node it has.
  std::chrono::milliseconds FLeftOutFor{std::chrono::minutes(10)};
};

// Every SCSI disk (sd*) of the configuration, sorted by name, each with what it answered: one
// reading, each disk after the other.
std::vector<TAtaSmartDisk> ReadAtaSmartDisks(const TAtaSmartConfig& config);

// The disks of this machine, sorted by name. Each disk is read on a thread of its own, at most
// one reading of a disk at a time, and its reading is kept for FKeptFor; a caller waits for a
// disk's reading until one command's wait after it began, and then takes the disk as TimedOut
// (the reading goes on, and its result serves later callers). A disk whose command timed out
// is TimedOut, without being asked, for FLeftOutFor, on any node; another disk that takes its
// node is asked. The disks that answered since the start and no longer do (or are gone) stay in
// the list with FAnsweredSinceStart, so that each keeps its place. A disk read under its kernel
// name before udev named it (its identity block is read first then) is one disk with its by-id
// name once it is named, when one of udev's names of the node is the whole name udev builds from
// that block ("ata-MODEL_SERIAL") or its world-wide name; another disk that has taken the node by
// then starts afresh, and so does the node's disk when its last reading under the kernel name
// brought no identity block.
std::vector<TAtaSmartDisk> LocalAtaSmartDisks();

// True for the first refusal (EACCES, EPERM) since the configuration was set, false after it:
// a right given to the agent takes effect only when it is started again, so one word is enough.
bool FirstAtaSmartRefusal();

// Replaces the configuration behind LocalAtaSmartDisks (tests feed recorded replies through
// it), waits for the readings in progress to end and forgets them, the disks that answered and
// the refusal; the default configuration reads this machine.
void SetAtaSmartConfig(const TAtaSmartConfig& config);

}  // namespace orvik::platform
