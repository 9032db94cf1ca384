// Reads of TStreamEx over arbitrary bytes: strings with and without a key, words and numbers,
// until the stream ends or reports bad data. Nothing may read past the end or allocate more
// than the stream holds.
#include <cstddef>
#include <cstdint>

#include "common/stream_ex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t control = data[0];
  const int32_t maxSize = (control & 0x80) != 0 ? 0x7FFFFFFF : 0xFFFF;
  auto* memory = new orvik::TMemoryStream;
  memory->Write(data + 1, static_cast<int32_t>(size - 1));
  memory->SetPosition(0);
  orvik::TStreamEx stream(memory, true);
  if ((control & 1) != 0) stream.EncryptionKey = "fuzz-key";
  try {
    for (int step = 0; step < 1000 && stream.Position() < stream.Size(); ++step) {
      switch ((control >> 1) % 4 == 0 ? step % 3 : (control >> 1) % 3) {
        case 0:
          (void)stream.ReadString(maxSize);
          break;
        case 1:
          (void)stream.ReadWord();
          break;
        default:
          (void)stream.ReadValue<int64_t>();
          break;
      }
    }
    std::string all;
    stream.AddToString(all);
    if (all.size() != size - 1) __builtin_trap();
  } catch (const orvik::EStreamError&) {
  }
  return 0;
}
