// Recorded replies of the SCSI-to-ATA translation to the S.M.A.R.T. commands: the 512-byte
// blocks of a sound disk and of one with a failing attribute, the registers of RETURN STATUS
// in both sense formats, a device error, a command the device does not know, a command the kernel
// gave up on, refusals; the identity blocks of two disks.
#pragma once

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ata_smart.h"

namespace orvik::test {

using platform::TAtaPassThrough;
using platform::TAtaPassThroughReply;

struct TSmartAttribute {
  uint8_t FId, FFlags, FValue;
  std::vector<uint8_t> FRaw;  // the six raw bytes, lowest first
  uint8_t FThreshold;
};

// The attributes of a healthy hard disk; attribute 5 with value `reallocatedValue`.
inline std::vector<TSmartAttribute> DiskAttributes(uint8_t reallocatedValue = 100,
                                                   uint16_t reallocatedRaw = 0) {
  return {
      {1, 0x0F, 117, {0x30, 0x75, 0x8A, 0x05, 0, 0}, 6},
      {3, 0x03, 97, {0, 0, 0, 0, 0, 0}, 0},
      {4, 0x32, 100, {0x2E, 0, 0, 0, 0, 0}, 20},
      {5,
       0x33,
       reallocatedValue,
       {static_cast<uint8_t>(reallocatedRaw & 0xFF), static_cast<uint8_t>(reallocatedRaw >> 8), 0,
        0, 0, 0},
       10},
      {9, 0x32, 80, {0x5C, 0x44, 0, 0, 0, 0}, 0},  // 17500 hours
      {10, 0x13, 100, {0, 0, 0, 0, 0, 0}, 97},
      {12, 0x32, 100, {0x2E, 0, 0, 0, 0, 0}, 20},
      {188, 0x32, 100, {2, 0, 0, 0, 0, 0}, 0},
      {194, 0x22, 36, {0x24, 0, 0x0F, 0, 0x2D, 0}, 0},  // 36 degrees, lowest 15, highest 45
      {197, 0x12, 100, {1, 0, 0, 0, 0, 0}, 0},
      {198, 0x10, 100, {0, 0, 0, 0, 0, 0}, 0},
  };
}

// A data block (thresholds false) or a threshold block: revision 0x10, the slots from byte 2,
// the checksum in the last byte.
inline std::vector<uint8_t> SmartBlock(const std::vector<TSmartAttribute>& attributes,
                                       bool thresholds) {
  std::vector<uint8_t> b(512, 0);
  b[0] = 0x10;
  for (size_t i = 0; i < attributes.size() && i < 30; ++i) {
    const TSmartAttribute& a = attributes[i];
    const size_t j = 2 + 12 * i;
    b[j] = a.FId;
    if (thresholds) {
      b[j + 1] = a.FThreshold;
      continue;
    }
    b[j + 1] = a.FFlags;
    b[j + 3] = a.FValue;
    b[j + 4] = a.FValue;  // worst value
    for (size_t k = 0; k < 6 && k < a.FRaw.size(); ++k) b[j + 5 + k] = a.FRaw[k];
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[511] = static_cast<uint8_t>(0x100 - sum);
  return b;
}

inline TAtaPassThroughReply DataReply(std::vector<uint8_t> block) {
  TAtaPassThroughReply r;
  r.FData = std::move(block);
  return r;
}

inline TAtaPassThroughReply Sound() { return DataReply(SmartBlock(DiskAttributes(), false)); }
inline TAtaPassThroughReply SoundLimits() { return DataReply(SmartBlock(DiskAttributes(), true)); }
// Attribute 5 (reallocated sectors) down to its threshold: 1800 sectors, value 10.
inline TAtaPassThroughReply FailingAttribute() {
  return DataReply(SmartBlock(DiskAttributes(10, 1800), false));
}
// Only the first `bytes` bytes of the block came.
inline TAtaPassThroughReply Short(TAtaPassThroughReply reply, size_t bytes) {
  reply.FResid = static_cast<int32_t>(reply.FData.size() - bytes);
  return reply;
}

// RETURN STATUS with the registers in descriptor-format sense data (as the kernel's own
// translation returns them): recovered error, "ATA pass-through information available", the
// ATA Status Return descriptor.
inline TAtaPassThroughReply StatusReply(uint8_t lbaMid, uint8_t lbaHigh) {
  TAtaPassThroughReply r;
  r.FStatus = 0x02;
  r.FDriverStatus = 0x08;
  // clang-format off
  r.FSense = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14,         // header: recovered error, 00/1D
              0x09, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ATA Status Return: error 0
              0x00, lbaMid, 0x00, lbaHigh, 0x40, 0x50};     // LBA, device, status ready
  // clang-format on
  return r;
}

// The same in fixed-format sense data.
inline TAtaPassThroughReply FixedStatusReply(uint8_t lbaMid, uint8_t lbaHigh) {
  TAtaPassThroughReply r;
  r.FStatus = 0x02;
  r.FDriverStatus = 0x08;
  // clang-format off
  r.FSense = {0x70, 0, 0x01,                  // current, recovered error
              0x00, 0x50, 0x40, 0x00, 10,     // error, status, device, count, length
              0x00, 0x00, lbaMid, lbaHigh,    // flags, LBA low, mid, high
              0x00, 0x1D, 0, 0, 0, 0};        // ATA pass-through information available
  // clang-format on
  return r;
}

// The disk aborted the command: aborted command, the ATA status with ERR, the error ABRT.
inline TAtaPassThroughReply DeviceError() {
  TAtaPassThroughReply r;
  r.FStatus = 0x02;
  r.FDriverStatus = 0x08;
  // clang-format off
  r.FSense = {0x72, 0x0B, 0x00, 0x00, 0, 0, 0, 14,          // header: aborted command
              0x09, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,  // error ABRT
              0x00, 0x4F, 0x00, 0xC2, 0x40, 0x51};          // status with ERR
  // clang-format on
  r.FData.assign(512, 0);
  return r;
}

// A SCSI device that does not know the command: illegal request, invalid operation code.
inline TAtaPassThroughReply IllegalRequest() {
  TAtaPassThroughReply r;
  r.FStatus = 0x02;
  r.FDriverStatus = 0x08;
  r.FSense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0};
  r.FData.assign(512, 0);
  return r;
}

// What a Linux 6.x kernel gave back for a command that an emulated SATA disk never completed
// within its 15 s wait: no errno, check condition, no host or driver failure (sense only), the
// fixed-format sense data of an aborted command without an additional sense code, 15,368 ms.
inline TAtaPassThroughReply TimedOutReply() {
  TAtaPassThroughReply r;
  r.FStatus = 0x02;
  r.FDriverStatus = 0x08;
  // clang-format off
  r.FSense = {0x70, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x0A,  // current, aborted command
              0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0};  // ASC/ASCQ 00/00
  // clang-format on
  r.FDuration = std::chrono::milliseconds(15368);
  return r;
}

// The identity blocks (IDENTIFY DEVICE through ATA PASS-THROUGH(16), 512 bytes, good status, no
// sense) of two emulated SATA disks of QEMU 7.2 on AHCI as a Linux 6.1 kernel returned them: one
// as QEMU makes it ("ata-QEMU_HARDDISK_QM00001" to udev), one given the serial number
// "WD-WCC3F0000001" and the world-wide name 0x50014ee2b0c1d2e3
// ("ata-QEMU_HARDDISK_WD-WCC3F0000001", "wwn-0x50014ee2b0c1d2e3"), which also sets its words 84 and
// 87 to say the name is there.
inline TAtaPassThroughReply HexBlockReply(const char* hex) {
  std::istringstream in(hex);
  std::vector<uint8_t> block;
  for (unsigned byte = 0; in >> std::hex >> byte;) block.push_back(static_cast<uint8_t>(byte));
  return DataReply(std::move(block));
}
inline TAtaPassThroughReply QemuIdentity() {
  return HexBlockReply(R"(
40 00 82 00 00 00 10 00 00 7e 00 02 3f 00 00 00 00 00 00 00 4d 51 30 30 30 30 20 31 20 20 20 20
20 20 20 20 20 20 20 20 03 00 00 02 04 00 2e 32 2b 35 20 20 20 20 45 51 55 4d 48 20 52 41 44 44
53 49 20 4b 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 10 80
01 00 00 0b 00 00 00 02 00 02 07 00 82 00 10 00 3f 00 e0 ff 01 00 10 01 00 00 02 00 07 00 07 00
03 00 78 00 78 00 78 00 78 00 00 40 00 00 00 00 00 00 00 00 00 00 1f 00 00 01 00 00 00 00 00 00
f0 00 16 00 21 40 00 74 00 40 21 40 00 34 00 40 3f 20 00 00 00 00 00 00 00 00 01 60 00 00 00 00
00 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 60 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
)");
}
inline TAtaPassThroughReply QemuIdentityWithWwn() {
  return HexBlockReply(R"(
40 00 82 00 00 00 10 00 00 7e 00 02 3f 00 00 00 00 00 00 00 44 57 57 2d 43 43 46 33 30 30 30 30
30 30 20 31 20 20 20 20 03 00 00 02 04 00 2e 32 2b 35 20 20 20 20 45 51 55 4d 48 20 52 41 44 44
53 49 20 4b 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 10 80
01 00 00 0b 00 00 00 02 00 02 07 00 82 00 10 00 3f 00 e0 ff 01 00 10 01 00 00 02 00 07 00 07 00
03 00 78 00 78 00 78 00 78 00 00 40 00 00 00 00 00 00 00 00 00 00 1f 00 00 01 00 00 00 00 00 00
f0 00 16 00 21 40 00 74 00 41 21 40 00 34 00 41 3f 20 00 00 00 00 00 00 00 00 01 60 00 00 00 00
00 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 60 00 00 01 50 e2 4e c1 b0 e3 d2
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
)");
}

inline TAtaPassThroughReply Errno(int err) {
  TAtaPassThroughReply r;
  r.FErrno = err;
  return r;
}

// What one node answers to READ DATA, READ THRESHOLDS, RETURN STATUS and IDENTIFY DEVICE (by
// default a reply without data: no identity).
struct TRecordedDisk {
  TAtaPassThroughReply FData, FThresholds, FStatus;
  TAtaPassThroughReply FIdentity = {};
};
using TRecordedDisks = std::map<std::string, TRecordedDisk>;

// A pass-through that plays the recorded replies of `*disks` by node and command, as they
// stand at each command (a test may change them between readings); nodes that are not recorded
// do not exist. `asked` collects the nodes asked (disks are asked side by side).
inline TAtaPassThrough Recorded(const TRecordedDisks* disks, std::vector<std::string>* asked) {
  return [disks, asked, lock = std::make_shared<std::mutex>()](
             const std::string& device, const std::array<uint8_t, 16>& cdb, size_t) {
    if (asked) {
      std::lock_guard guard(*lock);
      asked->push_back(device);
    }
    auto it = disks->find(device);
    if (it == disks->end()) return Errno(ENOENT);
    if (cdb[14] == platform::kAtaIdentifyDevice) return it->second.FIdentity;
    switch (cdb[4]) {
      case platform::kSmartReadData:
        return it->second.FData;
      case platform::kSmartReadThresholds:
        return it->second.FThresholds;
      default:
        return it->second.FStatus;
    }
  };
}

// The same over a copy of the replies.
inline TAtaPassThrough Recorded(TRecordedDisks disks, std::vector<std::string>* asked) {
  auto kept = std::make_shared<const TRecordedDisks>(std::move(disks));
  return [kept, play = Recorded(kept.get(), asked)](
             const std::string& device, const std::array<uint8_t, 16>& cdb,
             size_t length) { return play(device, cdb, length); };
}

}  // namespace orvik::test
