#include "platform/ata_smart.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace orvik::platform {

namespace {

constexpr uint8_t kAtaPassThrough16 = 0x85;
constexpr uint8_t kAtaSmart = 0xB0;
constexpr size_t kBlockSize = 512;

constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kSenseNoSense = 0x00;
constexpr uint8_t kSenseRecoveredError = 0x01;
constexpr uint8_t kSenseAbortedCommand = 0x0B;
constexpr uint8_t kAtaStatusErr = 0x01;
constexpr uint8_t kAtaStatusDrq = 0x08;
constexpr uint8_t kAtaStatusDf = 0x20;
constexpr uint8_t kAtaStatusBsy = 0x80;
constexpr uint16_t kHostTimedOut = 0x03;    // DID_TIME_OUT
constexpr uint16_t kDriverTimedOut = 0x06;  // DRIVER_TIMEOUT, in the low bits

// The ATA registers a SCSI-to-ATA translation returns in the sense data.
struct TAtaRegisters {
  uint8_t FSenseKey = 0;
  uint8_t FAsc = 0, FAscq = 0;
  uint8_t FError = 0, FStatus = 0;
  uint8_t FLbaMid = 0, FLbaHigh = 0;
};

// The sense key and additional sense code of sense data in either format.
struct TSenseCode {
  uint8_t FKey = 0, FAsc = 0, FAscq = 0;
};

std::optional<TSenseCode> SenseCodeOf(const std::vector<uint8_t>& s) {
  if (s.empty()) return std::nullopt;
  const uint8_t format = s[0] & 0x7F;
  if ((format == 0x72 || format == 0x73) && s.size() >= 4) {
    return TSenseCode{static_cast<uint8_t>(s[1] & 0x0F), s[2], s[3]};
  }
  if ((format == 0x70 || format == 0x71) && s.size() >= 14) {
    return TSenseCode{static_cast<uint8_t>(s[2] & 0x0F), s[12], s[13]};
  }
  return std::nullopt;
}

std::optional<TAtaRegisters> RegistersOfSense(const std::vector<uint8_t>& s) {
  if (s.empty()) return std::nullopt;
  const uint8_t format = s[0] & 0x7F;
  TAtaRegisters r;
  if (format == 0x72 || format == 0x73) {
    // Descriptor format: the ATA Status Return descriptor (code 09h, 12 bytes after its
    // header) among the descriptors that follow the eight header bytes.
    if (s.size() < 8) return std::nullopt;
    r.FSenseKey = s[1] & 0x0F;
    r.FAsc = s[2];
    r.FAscq = s[3];
    const size_t end = std::min(s.size(), size_t{8} + s[7]);
    for (size_t d = 8; d + 1 < end; d += size_t{2} + s[d + 1]) {
      if (s[d] == 0x09 && s[d + 1] >= 0x0C && d + 14 <= end) {
        r.FError = s[d + 3];
        r.FLbaMid = s[d + 9];
        r.FLbaHigh = s[d + 11];
        r.FStatus = s[d + 13];
        return r;
      }
    }
    return std::nullopt;
  }
  if (format == 0x70 || format == 0x71) {
    // Fixed format: the registers stand in the information and command-specific fields when
    // the additional sense code says "ATA pass-through information available".
    if (s.size() < 14) return std::nullopt;
    r.FSenseKey = s[2] & 0x0F;
    r.FAsc = s[12];
    r.FAscq = s[13];
    if (r.FAsc != 0x00 || r.FAscq != 0x1D) return std::nullopt;
    r.FError = s[3];
    r.FStatus = s[4];
    r.FLbaMid = s[10];
    r.FLbaHigh = s[11];
    return r;
  }
  return std::nullopt;
}

bool Refused(int err) { return err == EACCES || err == EPERM; }

// The ATA PASS-THROUGH(16) command block of IDENTIFY DEVICE: PIO data-in of one block, its
// length in the sector count register, as the SMART data-in commands.
std::array<uint8_t, 16> IdentifyCommandBlock() {
  std::array<uint8_t, 16> cdb{};
  cdb[0] = kAtaPassThrough16;
  cdb[1] = 4 << 1;
  cdb[2] = 0x0E;
  cdb[6] = 1;
  cdb[14] = kAtaIdentifyDevice;
  return cdb;
}

// A text field of the identity block as udev's ata_id writes it into ID_MODEL or
// ID_SERIAL_SHORT: the field up to a NUL, without the blanks (space, tab, CR, LF) before it, each
// run of white space after that one "_" (none at the end); then each byte that is not a letter, a
// digit, one of "#+-.:=@_", the start of a "\x" escape or part of a valid UTF-8 character "_".
std::string UdevIdText(std::string_view field) {
  field = field.substr(0, field.find('\0'));
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string text;
  bool gap = false;
  for (size_t i = std::min(field.find_first_not_of(" \t\r\n"), field.size()); i < field.size();
       ++i) {
    if (space(field[i])) {
      gap = true;
      continue;
    }
    if (gap) text += '_';
    gap = false;
    text += field[i];
  }
  // The length of the UTF-8 character at k (2 to 4 bytes, shortest form, a Unicode scalar value
  // that is no noncharacter); 0 for anything else.
  const auto utf8Length = [&text](size_t k) -> size_t {
    const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    size_t length = 0;
    char32_t c = 0;
    if ((byte(k) & 0xE0) == 0xC0) {
      length = 2;
      c = byte(k) & 0x1F;
    } else if ((byte(k) & 0xF0) == 0xE0) {
      length = 3;
      c = byte(k) & 0x0F;
    } else if ((byte(k) & 0xF8) == 0xF0) {
      length = 4;
      c = byte(k) & 0x07;
    } else {
      return 0;
    }
    if (k + length > text.size()) return 0;
    for (size_t n = 1; n < length; ++n) {
      if ((byte(k + n) & 0xC0) != 0x80) return 0;
      c = c << 6 | (byte(k + n) & 0x3F);
    }
    const size_t shortest = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    const bool valid = c < 0x110000 && (c < 0xD800 || c > 0xDFFF) && (c < 0xFDD0 || c > 0xFDEF) &&
                       (c & 0xFFFE) != 0xFFFE;
    return shortest == length && valid ? length : 0;
  };
  for (size_t k = 0; k < text.size();) {
    const char c = text[k];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        std::string_view("#+-.:=@_").find(c) != std::string_view::npos) {
      ++k;
    } else if (c == '\\' && k + 1 < text.size() && text[k + 1] == 'x') {
      k += 2;
    } else if (const size_t length = utf8Length(k); length > 0) {
      k += length;
    } else {
      text[k++] = '_';
    }
  }
  return text;
}

// What tells one disk from another in its identity block: the by-id name udev gives it from the
// model and serial number of the block ("ata-MODEL_SERIAL"; empty without a serial number) and
// the world-wide name (0 when the disk has none).
struct TAtaIdentity {
  std::string FAtaName;
  uint64_t FWwn = 0;
  bool Known() const { return !FAtaName.empty() || FWwn != 0; }
};

// A word of an identity block, lowest byte first.
uint16_t IdentityWord(const std::vector<uint8_t>& block, size_t w) {
  return static_cast<uint16_t>(block[2 * w] | block[2 * w + 1] << 8);
}

}  // namespace

std::string AtaByIdName(const std::vector<uint8_t>& block) {
  // A text of words, two characters a word with the first in the high byte.
  const auto text = [&block](size_t first, size_t words) {
    std::string out;
    for (size_t w = first; w < first + words; ++w) {
      out += static_cast<char>(IdentityWord(block, w) >> 8);
      out += static_cast<char>(IdentityWord(block, w) & 0xFF);
    }
    return out;
  };
  // Words 10-19 the serial number, words 27-46 the model, padded with spaces. udev's name is the
  // model, "_" and the serial number; a disk without a serial number is named by its model alone,
  // which does not tell it from another of the same model.
  if (block.size() < 2 * 47) return {};
  const std::string serial = UdevIdText(text(10, 10));
  if (serial.empty()) return {};
  return "ata-" + UdevIdText(text(27, 20)) + "_" + serial;
}

namespace {

TAtaIdentity IdentityOfBlock(const std::vector<uint8_t>& block) {
  TAtaIdentity identity;
  const auto word = [&block](size_t w) { return IdentityWord(block, w); };
  identity.FAtaName = AtaByIdName(block);
  // Words 108-111: the world-wide name, when word 87 is valid (bits 15-14 are 01) and says so
  // (bit 8).
  if (block.size() >= 224 && (word(87) & 0xC000) == 0x4000 && (word(87) & 0x0100) != 0) {
    for (size_t w = 108; w < 112; ++w) identity.FWwn = identity.FWwn << 16 | word(w);
  }
  return identity;
}

// Whether one of the by-id names of a node names the disk of an identity: the whole
// "ata-MODEL_SERIAL" name udev builds from the block, or the "wwn-0x..." name of its world-wide
// name. Another disk's name that merely ends in the same serial number does not.
bool ByIdNamesName(const std::vector<std::string>& names, const TAtaIdentity& identity) {
  char wwn[32];
  std::snprintf(wwn, sizeof wwn, "wwn-0x%016llx", static_cast<unsigned long long>(identity.FWwn));
  for (const std::string& name : names) {
    if (identity.FWwn != 0 && name == wwn) return true;
    if (!identity.FAtaName.empty() && name == identity.FAtaName) return true;
  }
  return false;
}

// The command did not end within its wait. The kernel's ATA layer gives a command it gave up on
// back as an aborted command without an additional sense code (ASC/ASCQ 00/00), with no host or
// driver failure, after the whole wait; a disk that aborts a command is reported the same way,
// but at once, so only the duration tells the two apart. Other drivers say DID_TIME_OUT or
// DRIVER_TIMEOUT, and an ioctl may fail with ETIMEDOUT.
bool TimedOut(const TAtaPassThroughReply& reply, std::chrono::milliseconds wait) {
  if (reply.FErrno == ETIMEDOUT || reply.FHostStatus == kHostTimedOut ||
      (reply.FDriverStatus & 0x07) == kDriverTimedOut) {
    return true;
  }
  if (reply.FErrno != 0 || reply.FStatus != kScsiCheckCondition || reply.FDuration < wait) {
    return false;
  }
  const std::optional<TSenseCode> sense = SenseCodeOf(reply.FSense);
  return sense && sense->FKey == kSenseAbortedCommand && sense->FAsc == 0 && sense->FAscq == 0;
}

bool TransportOk(const TAtaPassThroughReply& reply) {
  // The driver's own failure codes are the low bits; 0x08 only says that sense data came.
  return reply.FErrno == 0 && reply.FHostStatus == 0 && (reply.FDriverStatus & 0x07) == 0;
}

// The bytes of a data-in command that completed without an error; nothing otherwise.
std::optional<std::vector<uint8_t>> BlockOfReply(const TAtaPassThroughReply& reply) {
  if (!TransportOk(reply)) return std::nullopt;
  if (reply.FStatus == kScsiCheckCondition) {
    // Some translations report every pass-through command this way; only one whose registers
    // say the command ended without an error counts.
    auto r = RegistersOfSense(reply.FSense);
    if (!r || r->FSenseKey != kSenseRecoveredError || r->FAsc != 0x00 || r->FAscq != 0x1D ||
        (r->FStatus & (kAtaStatusErr | kAtaStatusDf)) != 0) {
      return std::nullopt;
    }
  } else if (reply.FStatus != kScsiGood) {
    return std::nullopt;
  }
  const int64_t resid = std::max<int32_t>(reply.FResid, 0);
  const size_t got = static_cast<size_t>(
      std::max<int64_t>(0, static_cast<int64_t>(std::min(reply.FData.size(), kBlockSize)) - resid));
  if (got == 0) return std::nullopt;
  return std::vector<uint8_t>(reply.FData.begin(), reply.FData.begin() + static_cast<long>(got));
}

// A pre-failure attribute whose value has come down to its non-zero threshold. Only the 30
// attribute slots are read (bytes 2-361): the bytes after them are the self-test and capability
// fields and vendor-specific bytes, no attributes.
bool AttributesPredictFailure(const std::vector<uint8_t>& data,
                              const std::vector<uint8_t>& thresholds) {
  constexpr size_t kSlotsEnd = 2 + 30 * 12;
  const size_t end = std::min(data.size(), kSlotsEnd);
  for (size_t j = 2; j + 3 < end && j + 1 < thresholds.size(); j += 12) {
    if (data[j] == 0 || (data[j + 1] & 1) == 0) continue;
    const uint8_t threshold = thresholds[j + 1];
    if (threshold > 0 && data[j + 3] <= threshold) return true;
  }
  return false;
}

TAtaPassThroughReply SgIoPassThrough(const std::string& device, const std::array<uint8_t, 16>& cdb,
                                     size_t dataLength, unsigned timeoutMs) {
  TAtaPassThroughReply reply;
  // Non-blocking: a removable device without a medium opens all the same.
  const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reply.FErrno = errno;
    return reply;
  }
  std::array<uint8_t, 16> command = cdb;
  reply.FData.assign(dataLength, 0);
  reply.FSense.assign(64, 0);
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = dataLength > 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
  io.cmd_len = static_cast<unsigned char>(command.size());
  io.cmdp = command.data();
  io.mx_sb_len = static_cast<unsigned char>(reply.FSense.size());
  io.sbp = reply.FSense.data();
  io.dxfer_len = static_cast<unsigned>(dataLength);
  io.dxferp = dataLength > 0 ? reply.FData.data() : nullptr;
  io.timeout = timeoutMs;
  if (::ioctl(fd, SG_IO, &io) != 0) reply.FErrno = errno;
  ::close(fd);
  if (reply.FErrno != 0) return reply;
  reply.FDuration = std::chrono::milliseconds(io.duration);
  reply.FStatus = io.status;
  reply.FHostStatus = io.host_status;
  reply.FDriverStatus = io.driver_status;
  reply.FResid = io.resid;
  reply.FSense.resize(std::min<size_t>(io.sb_len_wr, reply.FSense.size()));
  return reply;
}

std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The by-id names udev gives a disk, best first: the ATA name ("ata-MODEL_SERIAL"), the USB
// and SCSI names, others, and the world-wide name last.
int NameRank(const std::string& name) {
  static const char* const kPrefixes[] = {"ata-", "usb-", "scsi-"};
  for (int i = 0; i < 3; ++i) {
    if (name.rfind(kPrefixes[i], 0) == 0) return i;
  }
  return name.rfind("wwn-", 0) == 0 ? 4 : 3;
}

// The by-id names of a node, best first.
std::vector<std::string> ByIdNames(const std::string& devRoot, const std::string& kernelName) {
  const std::string folder = devRoot + "/disk/by-id";
  std::vector<std::string> names;
  for (const std::string& link : DirectoryNames(folder)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink((folder + "/" + link).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    const size_t slash = t.find_last_of('/');
    if (t.substr(slash == std::string::npos ? 0 : slash + 1) == kernelName) names.push_back(link);
  }
  // The names come sorted: the first of the best rank wins.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return NameRank(a) < NameRank(b);
  });
  return names;
}

// The pass-through of a configuration: its own, or SG_IO with each command given its wait.
TAtaPassThrough PassThroughOf(const TAtaSmartConfig& config) {
  if (config.FPassThrough) return config.FPassThrough;
  const auto timeoutMs =
      static_cast<unsigned>(std::clamp<int64_t>(config.FCommandWait.count(), 1, UINT_MAX));
  return [timeoutMs](const std::string& device, const std::array<uint8_t, 16>& cdb,
                     size_t dataLength) {
    return SgIoPassThrough(device, cdb, dataLength, timeoutMs);
  };
}

// The SCSI disks of a configuration with their names and nodes, not yet asked.
std::vector<TAtaSmartDisk> FindDisks(const TAtaSmartConfig& config) {
  std::vector<TAtaSmartDisk> disks;
  for (const std::string& kernelName : DirectoryNames(config.FSysRoot + "/block")) {
    if (kernelName.rfind("sd", 0) != 0) continue;
    TAtaSmartDisk disk;
    const std::vector<std::string> names = ByIdNames(config.FDevRoot, kernelName);
    disk.FName = names.empty() ? kernelName : names.front();
    disk.FDevice = config.FDevRoot + "/" + kernelName;
    disks.push_back(std::move(disk));
  }
  return disks;
}

void SortByName(std::vector<TAtaSmartDisk>& disks) {
  std::sort(disks.begin(), disks.end(),
            [](const TAtaSmartDisk& a, const TAtaSmartDisk& b) { return a.FName < b.FName; });
}

// Ends a reading at a command that brought nothing.
void Failed(const TAtaPassThroughReply& reply, std::chrono::milliseconds wait,
            TAtaSmartDisk& disk) {
  if (TimedOut(reply, wait)) {
    disk.FState = TAtaSmartState::TimedOut;
  } else if (Refused(reply.FErrno)) {
    disk.FState = TAtaSmartState::AccessDenied;
    disk.FError = reply.FErrno;
  } else {
    disk.FState = TAtaSmartState::NoAnswer;
  }
  disk.FData.clear();
  disk.FThresholds.clear();
}

// Reads one disk: RETURN STATUS, READ DATA, READ THRESHOLDS, and first IDENTIFY DEVICE when an
// identity is asked for (left empty when the disk does not send it). A command that timed out
// ends the reading, so that a disk that hangs costs one command's wait.
void ReadDisk(const TAtaPassThrough& passThrough, std::chrono::milliseconds wait,
              TAtaSmartDisk& disk, TAtaIdentity* identity = nullptr) {
  if (identity != nullptr) {
    const TAtaPassThroughReply reply =
        passThrough(disk.FDevice, IdentifyCommandBlock(), kBlockSize);
    if (reply.FErrno != 0 || TimedOut(reply, wait)) {
      Failed(reply, wait, disk);
      return;
    }
    if (auto block = BlockOfReply(reply)) *identity = IdentityOfBlock(*block);
  }
  const TAtaPassThroughReply status =
      passThrough(disk.FDevice, SmartCommandBlock(kSmartReturnStatus), 0);
  if (status.FErrno != 0 || TimedOut(status, wait)) {
    Failed(status, wait, disk);
    return;
  }
  disk.FHealth = SmartHealthFromReply(status);
  for (uint8_t feature : {kSmartReadData, kSmartReadThresholds}) {
    const TAtaPassThroughReply reply =
        passThrough(disk.FDevice, SmartCommandBlock(feature), kBlockSize);
    auto block = BlockOfReply(reply);
    if (!block) {
      Failed(reply, wait, disk);
      return;
    }
    (feature == kSmartReadData ? disk.FData : disk.FThresholds) = std::move(*block);
  }
  disk.FState = TAtaSmartState::Ok;
  disk.FPredictFailure = disk.FHealth == TSmartHealth::Unknown
                             ? AttributesPredictFailure(disk.FData, disk.FThresholds)
                             : disk.FHealth == TSmartHealth::ThresholdExceeded;
}

using TClock = std::chrono::steady_clock;

// What is known of one node: its reading in progress and its last reading.
struct TDiskReading {
  bool FBusy = false;  // a reading is in progress, begun at FBegan
  TClock::time_point FBegan;
  bool FRead = false;  // FLast holds the reading that ended at FReadAt
  TClock::time_point FReadAt;
  TAtaSmartDisk FLast;
};

// The disks of one configuration. The lock guards the bookkeeping only, never a command.
struct TLocalDisks {
  explicit TLocalDisks(const TAtaSmartConfig& config)
      : FConfig(config), FPassThrough(PassThroughOf(config)) {}

  const TAtaSmartConfig FConfig;
  const TAtaPassThrough FPassThrough;
  std::mutex FLock;
  std::condition_variable FReadingEnded;
  std::map<std::string, TDiskReading> FReadings;  // by node
  int FBusy = 0;                                   // readings in progress
  // What belongs to a disk is kept by its name, not its node, which another disk may take.
  std::set<std::string> FAnswered;                          // the disks that answered
  std::map<std::string, TClock::time_point> FLeftOutUntil;  // not asked before: a command timed out
  // By kernel name: the identity of the disk last read under it, which tells whether what is
  // kept under the kernel name belongs to the disk udev names on that node later.
  std::map<std::string, TAtaIdentity> FIdentities;
  bool FRefusalTold = false;

  bool LeftOut(const std::string& name, TClock::time_point now) const {
    auto it = FLeftOutUntil.find(name);
    return it != FLeftOutUntil.end() && now < it->second;
  }
};

std::string KernelNameOf(const TAtaSmartDisk& disk) {
  return disk.FDevice.substr(disk.FDevice.rfind('/') + 1);
}

// The kernel name stands in for a disk until udev names it; what was kept under the kernel name
// (that the disk answered, its time left out) then passes to the disk's by-id name when udev's
// names of the node name the disk read under the kernel name, so that the disk is one disk, also
// when it goes. Another disk on the node, or one whose identity never came, starts afresh, and
// what was kept under the kernel name is dropped.
void AdoptKernelName(TLocalDisks& local, const TAtaSmartDisk& disk) {
  const std::string kernelName = KernelNameOf(disk);
  if (disk.FName == kernelName) return;
  const bool answered = local.FAnswered.erase(kernelName) > 0;
  std::optional<TClock::time_point> until;
  if (auto it = local.FLeftOutUntil.find(kernelName); it != local.FLeftOutUntil.end()) {
    until = it->second;
    local.FLeftOutUntil.erase(it);
  }
  const auto identity = local.FIdentities.extract(kernelName);
  if ((!answered && !until) || identity.empty() ||
      !ByIdNamesName(ByIdNames(local.FConfig.FDevRoot, kernelName), identity.mapped())) {
    return;
  }
  if (answered) local.FAnswered.insert(disk.FName);
  if (until) {
    TClock::time_point& kept = local.FLeftOutUntil[disk.FName];
    kept = std::max(kept, *until);
  }
}

std::mutex gCurrentLock;

std::shared_ptr<TLocalDisks>& CurrentSlot() {
  static std::shared_ptr<TLocalDisks> current =
      std::make_shared<TLocalDisks>(TAtaSmartConfig{});
  return current;
}

std::shared_ptr<TLocalDisks> Current() {
  std::lock_guard lock(gCurrentLock);
  return CurrentSlot();
}

// One reading of one disk, on a thread of its own; its end wakes the callers waiting for it.
// A disk under its kernel name tells its identity too.
void ReadInBackground(const std::shared_ptr<TLocalDisks>& local, TAtaSmartDisk disk) {
  TAtaIdentity identity;
  const bool kernelName = disk.FName == KernelNameOf(disk);
  ReadDisk(local->FPassThrough, local->FConfig.FCommandWait, disk,
           kernelName ? &identity : nullptr);
  std::lock_guard lock(local->FLock);
  const TClock::time_point now = TClock::now();
  // The identity kept under the kernel name is that of the disk read last under it: one that sent
  // none leaves none, so that an earlier disk's identity cannot carry what is kept of this one
  // (its time left out) to the earlier disk's by-id name.
  if (kernelName) {
    if (identity.Known()) {
      local->FIdentities[disk.FName] = identity;
    } else {
      local->FIdentities.erase(disk.FName);
    }
  }
  TDiskReading& r = local->FReadings[disk.FDevice];
  if (disk.FState == TAtaSmartState::TimedOut) {
    local->FLeftOutUntil[disk.FName] = now + local->FConfig.FLeftOutFor;
  }
  if (disk.FState == TAtaSmartState::Ok) local->FAnswered.insert(disk.FName);
  r.FLast = std::move(disk);
  r.FRead = true;
  r.FReadAt = now;
  r.FBusy = false;
  --local->FBusy;
  local->FReadingEnded.notify_all();
}

// Begins a reading of the disk unless one is in progress, it is left out or its last reading
// still serves.
void BeginReading(const std::shared_ptr<TLocalDisks>& local, const TAtaSmartDisk& disk,
                  TClock::time_point now) {
  TDiskReading& r = local->FReadings[disk.FDevice];
  if (r.FBusy || local->LeftOut(disk.FName, now)) return;
  if (r.FRead && now - r.FReadAt < local->FConfig.FKeptFor && r.FLast.FName == disk.FName) return;
  r.FBusy = true;
  r.FBegan = now;
  ++local->FBusy;
  try {
    std::thread(ReadInBackground, local, disk).detach();
  } catch (const std::system_error&) {
    r.FBusy = false;
    --local->FBusy;
    r.FRead = true;
    r.FReadAt = now;
    r.FLast = disk;  // not asked: no answer this time
  }
}

}  // namespace

std::array<uint8_t, 16> SmartCommandBlock(uint8_t feature) {
  std::array<uint8_t, 16> cdb{};
  const bool dataIn = feature != kSmartReturnStatus;
  cdb[0] = kAtaPassThrough16;
  // Byte 1: protocol in bits 4..1 (4 PIO data-in, 3 non-data).
  cdb[1] = static_cast<uint8_t>((dataIn ? 4 : 3) << 1);
  // Byte 2: T_DIR (from the device) and BYTE_BLOCK (counted in blocks); a data-in command
  // gives its length in the sector count register (T_LENGTH 2), a command without data asks
  // for the registers back (CK_COND). Bridges are tuned to the blocks the common tools send,
  // which set T_DIR and BYTE_BLOCK on the command without data too.
  cdb[2] = dataIn ? 0x0E : 0x2C;
  cdb[4] = feature;         // features (7:0)
  cdb[6] = dataIn ? 1 : 0;  // sector count (7:0)
  // LBA (7:0), "low": READ THRESHOLDS names its one block, as the older ATA standards that
  // defined it ask and the common tools send.
  cdb[8] = feature == kSmartReadThresholds ? 1 : 0;
  cdb[10] = 0x4F;           // LBA (15:8), "mid"
  cdb[12] = 0xC2;           // LBA (23:16), "high"
  cdb[14] = kAtaSmart;      // command
  return cdb;
}

TSmartHealth SmartHealthFromReply(const TAtaPassThroughReply& reply) {
  if (!TransportOk(reply)) return TSmartHealth::Unknown;
  auto r = RegistersOfSense(reply.FSense);
  // A command completed with its registers returned under "no sense" (older translations) or
  // "recovered error"; another sense key ended it. With BSY set the registers are not valid, and
  // DRQ is a transfer left open: the kernel's own translation counts both as errors too.
  if (!r || (r->FSenseKey != kSenseNoSense && r->FSenseKey != kSenseRecoveredError) ||
      (r->FStatus & (kAtaStatusBsy | kAtaStatusDf | kAtaStatusDrq | kAtaStatusErr)) != 0) {
    return TSmartHealth::Unknown;
  }
  if (r->FLbaMid == 0x4F && r->FLbaHigh == 0xC2) return TSmartHealth::Good;
  if (r->FLbaMid == 0xF4 && r->FLbaHigh == 0x2C) return TSmartHealth::ThresholdExceeded;
  return TSmartHealth::Unknown;
}

std::vector<TAtaSmartDisk> ReadAtaSmartDisks(const TAtaSmartConfig& config) {
  const TAtaPassThrough passThrough = PassThroughOf(config);
  std::vector<TAtaSmartDisk> disks = FindDisks(config);
  for (TAtaSmartDisk& disk : disks) ReadDisk(passThrough, config.FCommandWait, disk);
  SortByName(disks);
  return disks;
}

std::vector<TAtaSmartDisk> LocalAtaSmartDisks() {
  const std::shared_ptr<TLocalDisks> local = Current();
  std::vector<TAtaSmartDisk> disks = FindDisks(local->FConfig);
  std::unique_lock lock(local->FLock);
  std::erase_if(local->FLeftOutUntil,
                [now = TClock::now()](const auto& entry) { return entry.second <= now; });
  for (const TAtaSmartDisk& disk : disks) AdoptKernelName(*local, disk);
  for (const TAtaSmartDisk& disk : disks) BeginReading(local, disk, TClock::now());
  // Each disk's reading is waited for until one command's wait after it began: the readings
  // run side by side, so a caller waits no longer than that for all of them.
  for (const TAtaSmartDisk& disk : disks) {
    const TDiskReading& r = local->FReadings[disk.FDevice];
    local->FReadingEnded.wait_until(lock, r.FBegan + local->FConfig.FCommandWait,
                                    [&r] { return !r.FBusy; });
  }
  const TClock::time_point now = TClock::now();
  std::set<std::string> present;
  for (TAtaSmartDisk& disk : disks) {
    const TDiskReading& r = local->FReadings[disk.FDevice];
    present.insert(disk.FName);
    // A reading begun before udev named the node may have ended under the kernel name meanwhile.
    present.insert(KernelNameOf(disk));
    if (r.FBusy || local->LeftOut(disk.FName, now)) {
      disk.FState = TAtaSmartState::TimedOut;
    } else if (r.FRead) {
      std::string name = std::move(disk.FName);
      disk = r.FLast;
      disk.FName = std::move(name);
    }
    disk.FAnsweredSinceStart = local->FAnswered.contains(disk.FName);
  }
  // A disk that answered keeps its place while it is gone.
  for (const std::string& name : local->FAnswered) {
    if (present.contains(name)) continue;
    TAtaSmartDisk gone;
    gone.FName = name;
    gone.FAnsweredSinceStart = true;
    disks.push_back(std::move(gone));
  }
  SortByName(disks);
  return disks;
}

bool FirstAtaSmartRefusal() {
  const std::shared_ptr<TLocalDisks> local = Current();
  std::lock_guard lock(local->FLock);
  return !std::exchange(local->FRefusalTold, true);
}

void SetAtaSmartConfig(const TAtaSmartConfig& config) {
  std::shared_ptr<TLocalDisks> previous = std::make_shared<TLocalDisks>(config);
  {
    std::lock_guard lock(gCurrentLock);
    std::swap(previous, CurrentSlot());
  }
  std::unique_lock lock(previous->FLock);
  previous->FReadingEnded.wait(lock, [&] { return previous->FBusy == 0; });
}

}  // namespace orvik::platform
