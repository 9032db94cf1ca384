#include "platform/os_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace orvik::platform {

namespace {

std::string ErrnoText(int err) {
  char buffer[256] = {};
  // The GNU form returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

int64_t TStream::Size() {
  int64_t position = Seek(0, soFromCurrent);
  int64_t size = Seek(0, soFromEnd);
  Seek(position, soFromBeginning);
  return size;
}

void TStream::SetSize(int64_t) {
  throw EStreamError("SetSize not implemented for this type of Stream");
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  int64_t size = Size();
  if (count <= 0 || FPosition < 0 || FPosition >= size) return 0;
  int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size - FPosition));
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  if (FPosition > static_cast<int64_t>(FData.max_size()) - count) {
    throw EWriteError("Out of memory while expanding memory stream");
  }
  int64_t end = FPosition + count;
  if (end > Size()) FData.resize(static_cast<size_t>(end));
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, uint16_t origin) {
  int64_t base = origin == soFromCurrent ? FPosition : origin == soFromEnd ? Size() : 0;
  int64_t position = 0;
  if (__builtin_add_overflow(base, offset, &position)) {
    throw EStreamError("Stream seek error. Position out of range");
  }
  FPosition = position;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  FData.resize(static_cast<size_t>(newSize));
  if (FPosition > newSize) FPosition = newSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
  bool create = mode == fmCreate || (mode & 0xFF00) == fmCreate;
  int flags = O_CLOEXEC;
  int lockKind = 0;
  if (create) {
    flags |= O_RDWR | O_CREAT;
    lockKind = LOCK_EX;
  } else {
    switch (mode & 0x3) {
      case fmOpenWrite:
        flags |= O_WRONLY;
        break;
      case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
      default:
        flags |= O_RDONLY;
        break;
    }
    if ((mode & 0xF0) == fmShareExclusive) lockKind = LOCK_EX;
    if ((mode & 0xF0) == fmShareDenyWrite) lockKind = LOCK_SH;
  }
  FHandle = ::open(fileName.c_str(), flags, 0644);
  int err = errno;
  if (FHandle >= 0 && lockKind != 0 && flock(FHandle, lockKind | LOCK_NB) != 0) {
    err = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(FHandle);
    FHandle = -1;
  }
  // The file is emptied only once the lock is held, so an open reader never sees it cut.
  if (FHandle >= 0 && create && ftruncate(FHandle, 0) != 0) {
    err = errno;
    ::close(FHandle);
    FHandle = -1;
  }
  if (FHandle < 0) {
    if (create) throw EFCreateError("Cannot create file \"" + fileName + "\". " + ErrnoText(err));
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + ErrnoText(err));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  int32_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = ::read(FHandle, out + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("Stream read error. " + ErrnoText(errno));
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  int32_t done = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = ::write(FHandle, in + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EWriteError("Stream write error. " + ErrnoText(errno));
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, uint16_t origin) {
  int whence = origin == soFromCurrent ? SEEK_CUR : origin == soFromEnd ? SEEK_END : SEEK_SET;
  off_t position = ::lseek(FHandle, static_cast<off_t>(offset), whence);
  if (position < 0) throw EStreamError("Stream seek error. " + ErrnoText(errno));
  return position;
}

int64_t TFileStream::Size() {
  struct stat st;
  if (fstat(FHandle, &st) != 0) throw EStreamError("Stream size error. " + ErrnoText(errno));
  return st.st_size;
}

void TFileStream::SetSize(int64_t newSize) {
  if (newSize < 0 || ftruncate(FHandle, static_cast<off_t>(newSize)) != 0) {
    throw EStreamError("Stream size error. " + ErrnoText(newSize < 0 ? EINVAL : errno));
  }
  if (Position() > newSize) Seek(newSize, soFromBeginning);
}

}  // namespace orvik::platform
