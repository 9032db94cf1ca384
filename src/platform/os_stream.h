// Byte streams: the abstract stream with read, write, seek, position and size, an in-memory
// stream and a file stream. Errors raise EStreamError or one of its kinds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/exceptions.h"

namespace orvik::platform {

class EStreamError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// Seek origins.
inline constexpr uint16_t soFromBeginning = 0;
inline constexpr uint16_t soFromCurrent = 1;
inline constexpr uint16_t soFromEnd = 2;

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to `count` bytes; returns how many were read (fewer at the end, 0 for count <= 0).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Writes `count` bytes; returns how many were written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, uint16_t origin) = 0;
  virtual int64_t Size();
  // Changes the size; streams that cannot raise EStreamError.
  virtual void SetSize(int64_t newSize);

  int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t position) { Seek(position, soFromBeginning); }

  // Exactly `count` bytes, or EReadError "Stream read error" / EWriteError "Stream write error".
  void ReadBuffer(void* buffer, int32_t count);
  void WriteBuffer(const void* buffer, int32_t count);
};

// A stream over a growable block of memory. Writing past the end grows it (a gap reads as
// zeros); the position may lie beyond the end, where reads give nothing.
class TMemoryStream : public TStream {
 public:
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, uint16_t origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t newSize) override;

  // Size and position 0.
  void Clear();
  const char* Memory() const { return FData.data(); }
  std::string DataString() const { return std::string(FData.begin(), FData.end()); }

 private:
  std::vector<char> FData;
  int64_t FPosition = 0;
};

// File open modes: one access mode, optionally one sharing mode. fmCreate creates the file or
// empties an existing one and opens it for reading and writing.
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyNone = 0x0040;
inline constexpr uint16_t fmCreate = 0xFF00;

// A stream over a file (UTF-8 path). Sharing modes become advisory locks that other streams of
// these programs honour: deny-write takes a shared lock, exclusive and fmCreate an exclusive
// one, both without waiting. Failures raise EFOpenError 'Cannot open file "name". reason' or
// EFCreateError 'Cannot create file "name". reason'.
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& fileName, uint16_t mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, uint16_t origin) override;
  int64_t Size() override;
  void SetSize(int64_t newSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace orvik::platform
