// Fuzzes the event store's reader with outside files: a log or saved log file of any bytes is
// opened, every record the header counts is read and decoded, and the bytes are also decoded as
// one record on their own.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/event_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvik::platform;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TEventRecord record;
  (void)DecodeEventRecord(bytes, record);

  int fd = memfd_create("event-file", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  std::unique_ptr<TEventLogFile> file;
  if (TEventLogFile::Open("/proc/self/fd/" + std::to_string(fd), file) == kEvtOk) {
    // Every counted position, bounded so that a forged count cannot make a run endless.
    const uint32_t count = file->Count() < 4096 ? file->Count() : 4096;
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view raw;
      if (file->ReadRaw(file->Oldest() + i, raw) == kEvtOk) (void)DecodeEventRecord(raw, record);
    }
    std::string_view raw;
    (void)file->ReadRaw(file->Oldest() - 1, raw);
  }
  close(fd);
  return 0;
}
