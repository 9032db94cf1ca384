// The IPMI client's decoders of controller bytes: session packets (integrity, AES and padding),
// the set-up answers, the repository and sensor answers, and the sensor-record cache file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "checks/devices/ipmi.h"

namespace {

// A client whose commands are answered from the fuzz bytes: each answer is a length byte and
// that many payload bytes.
class FuzzIpmi : public orvik::TIPMIClass {
 public:
  FuzzIpmi() : TIPMIClass("127.0.0.1", "admin", "secret", 623, 4, 1, 1, 1) {}

  void Modes(uint8_t selector) {
    static const uint8_t kAuth[] = {0, 1, 3}, kIntegr[] = {0, 1, 4};
    FAuthMode = kAuth[selector % 3];
    FIntegrMode = FAuthMode == 0 ? 0 : kIntegr[(selector / 3) % 3];
    FEncrMode = FAuthMode == 0 ? 0 : (selector / 9) % 2;
    SetConsoleState(0x1234, std::string(16, 'r'));
    SIK = std::string(FAuthMode == 3 ? 32 : 20, 's');
    DeriveKeys();
  }

  int SendIpmiCommand(uint8_t* answer, std::string) override {
    if (answers_.empty()) throw orvik::EIpmiError("no answer");
    const size_t n = std::min<size_t>(static_cast<uint8_t>(answers_[0]), answers_.size() - 1);
    std::memset(answer, 0, kBufSize);
    std::memcpy(answer + 16, answers_.data() + 1, n);
    answers_.erase(0, n + 1);
    return static_cast<int>(16 + n);
  }
  void WaitAfterCancelledReservation() override {}

  std::string answers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  FuzzIpmi ipmi;
  ipmi.Modes(data[1]);
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  uint8_t buf[orvik::TIPMIClass::kBufSize + 32] = {};
  const int len = static_cast<int>(std::min<size_t>(rest.size(), orvik::TIPMIClass::kBufSize));
  std::memcpy(buf, rest.data(), static_cast<size_t>(len));
  try {
    switch (data[0] % 6) {
      case 0: {
        const int n = ipmi.UnwrapRmcpPlus(buf, len, 0);
        if (n < 0 || n > orvik::TIPMIClass::kMaxPayload) __builtin_trap();
        break;
      }
      case 1:
        ipmi.CheckOpenSessionAnswer(buf, len);
        break;
      case 2:
        ipmi.CheckRakp2Answer(buf, len);
        break;
      case 3:
        ipmi.CheckRakp4Answer(buf, len);
        break;
      case 4: {
        auto memory = std::make_unique<orvik::TMemoryStream>();
        memory->Write(rest.data(), static_cast<int32_t>(rest.size()));
        memory->Seek(0, 0);
        orvik::TStreamEx stream(std::move(memory));
        ipmi.LoadFromStream(stream, data[1] & 1, data[1] & 2);
        break;
      }
      default: {
        ipmi.answers_ = rest;
        ipmi.GetSDRRecords(0);
        break;
      }
    }
  } catch (const std::exception&) {
  }
  // Whatever records arrived, the sensor methods stay inside them.
  for (int i = 0; i < ipmi.SdrCount(); ++i) {
    if (ipmi.SdrEntries()[static_cast<size_t>(i)].dataLen > orvik::TSdrEntry::kMaxRecord) {
      __builtin_trap();
    }
    std::string name, type, unit;
    double value = 0, t[6];
    uint16_t used = 0;
    ipmi.GetSensorName(i, name, type);
    ipmi.GetSensorThresholds(i, used, t[0], t[1], t[2], t[3], t[4], t[5]);
    ipmi.RequestSensorThresholds(i);
    ipmi.GetSensorRec(i, value, name, type, unit);
  }
  return 0;
}
