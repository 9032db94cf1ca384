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
#include <mutex>
#include <optional>

namespace orvik::platform {

namespace {

constexpr uint8_t kAtaPassThrough16 = 0x85;
constexpr uint8_t kAtaSmart = 0xB0;
constexpr size_t kBlockSize = 512;
constexpr unsigned kCommandTimeoutMs = 15000;  // a disk in standby spins up first
constexpr auto kKeptFor = std::chrono::seconds(2);

constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kSenseNoSense = 0x00;
constexpr uint8_t kSenseRecoveredError = 0x01;
constexpr uint8_t kAtaStatusErr = 0x01;
constexpr uint8_t kAtaStatusDrq = 0x08;
constexpr uint8_t kAtaStatusDf = 0x20;
constexpr uint8_t kAtaStatusBsy = 0x80;

// The ATA registers a SCSI-to-ATA translation returns in the sense data.
struct TAtaRegisters {
  uint8_t FSenseKey = 0;
  uint8_t FAsc = 0, FAscq = 0;
  uint8_t FError = 0, FStatus = 0;
  uint8_t FLbaMid = 0, FLbaHigh = 0;
};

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
                                     size_t dataLength) {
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
  io.timeout = kCommandTimeoutMs;
  if (::ioctl(fd, SG_IO, &io) != 0) reply.FErrno = errno;
  ::close(fd);
  if (reply.FErrno != 0) return reply;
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

std::string ByIdName(const std::string& devRoot, const std::string& kernelName) {
  const std::string folder = devRoot + "/disk/by-id";
  std::string best;
  for (const std::string& link : DirectoryNames(folder)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink((folder + "/" + link).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    const size_t slash = t.find_last_of('/');
    if (t.substr(slash == std::string::npos ? 0 : slash + 1) != kernelName) continue;
    if (best.empty() || NameRank(link) < NameRank(best)) best = link;  // names come sorted
  }
  return best;
}

void ReadDisk(const TAtaPassThrough& passThrough, TAtaSmartDisk& disk) {
  const TAtaPassThroughReply status =
      passThrough(disk.FDevice, SmartCommandBlock(kSmartReturnStatus), 0);
  if (status.FErrno != 0) {
    disk.FState = Refused(status.FErrno) ? TAtaSmartState::AccessDenied : TAtaSmartState::NoAnswer;
    return;
  }
  disk.FHealth = SmartHealthFromReply(status);
  for (uint8_t feature : {kSmartReadData, kSmartReadThresholds}) {
    const TAtaPassThroughReply reply =
        passThrough(disk.FDevice, SmartCommandBlock(feature), kBlockSize);
    auto block = BlockOfReply(reply);
    if (!block) {
      disk.FState = Refused(reply.FErrno) ? TAtaSmartState::AccessDenied : TAtaSmartState::NoAnswer;
      disk.FData.clear();
      disk.FThresholds.clear();
      return;
    }
    (feature == kSmartReadData ? disk.FData : disk.FThresholds) = std::move(*block);
  }
  disk.FState = TAtaSmartState::Ok;
  disk.FPredictFailure = disk.FHealth == TSmartHealth::Unknown
                             ? AttributesPredictFailure(disk.FData, disk.FThresholds)
                             : disk.FHealth == TSmartHealth::ThresholdExceeded;
}

std::mutex gLock;
TAtaSmartConfig gConfig;
bool gKept = false;
std::chrono::steady_clock::time_point gKeptAt;
std::vector<TAtaSmartDisk> gDisks;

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
  const TAtaPassThrough passThrough =
      config.FPassThrough ? config.FPassThrough : TAtaPassThrough(SgIoPassThrough);
  std::vector<TAtaSmartDisk> disks;
  for (const std::string& kernelName : DirectoryNames(config.FSysRoot + "/block")) {
    if (kernelName.rfind("sd", 0) != 0) continue;
    TAtaSmartDisk disk;
    disk.FName = ByIdName(config.FDevRoot, kernelName);
    if (disk.FName.empty()) disk.FName = kernelName;
    disk.FDevice = config.FDevRoot + "/" + kernelName;
    ReadDisk(passThrough, disk);
    disks.push_back(std::move(disk));
  }
  std::sort(disks.begin(), disks.end(),
            [](const TAtaSmartDisk& a, const TAtaSmartDisk& b) { return a.FName < b.FName; });
  return disks;
}

std::vector<TAtaSmartDisk> LocalAtaSmartDisks() {
  // Callers wait for a reading in progress and share it.
  std::lock_guard lock(gLock);
  if (!gKept || std::chrono::steady_clock::now() - gKeptAt >= kKeptFor) {
    gDisks = ReadAtaSmartDisks(gConfig);
    gKept = true;
    gKeptAt = std::chrono::steady_clock::now();
  }
  return gDisks;
}

void SetAtaSmartConfig(const TAtaSmartConfig& config) {
  std::lock_guard lock(gLock);
  gConfig = config;
  gKept = false;
  gDisks.clear();
}

}  // namespace orvik::platform
