// TStreamEx: a wrapper over any stream that adds little-endian numbers and length-prefixed
// 8-bit strings, the string bodies optionally scrambled with a key text. The agents' data files,
// discovery data and cache files are written in this format.
//
// A string on the stream is a 32-bit signed little-endian length n followed by n bytes. With a
// key of length L, string byte i (counted from 1) is XORed with key byte (i mod L) (counted
// from 0); the same operation unscrambles. The length is never scrambled.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/os_stream.h"

namespace orvik {

using platform::EStreamError;
using platform::TFileStream;
using platform::TMemoryStream;
using platform::TStream;

// A stream ended inside a value that had to be read whole.
class EStreamUnexpectedEnd : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// A file stream that carries a key text for its owner; the stream itself does not use it.
class TFileStreamEx : public TFileStream {
 public:
  using TFileStream::TFileStream;
  std::string EncryptionKey;
};

class TStreamEx {
 public:
  // Wraps `stream` (may be null: every operation then raises "Stream is not assigned"). With
  // `releaseStream` the wrapper owns the stream and deletes it when destroyed.
  TStreamEx(TStream* stream, bool releaseStream);
  explicit TStreamEx(std::unique_ptr<TStream> stream);
  ~TStreamEx();
  TStreamEx(const TStreamEx&) = delete;
  TStreamEx& operator=(const TStreamEx&) = delete;

  // Scrambles the bodies of strings written and read from now on; empty means none.
  std::string EncryptionKey;

  TStream* Stream() const { return FStream; }

  int64_t Position();
  int64_t Size();
  int64_t Seek(int64_t offset, uint16_t origin);
  // Empties an in-memory stream; any other kind raises EStreamError.
  void Clear();
  int32_t Read(void* buffer, int32_t count);
  int32_t Write(const void* buffer, int32_t count);

  // Reads 2 bytes, little-endian. A stream that ends inside the value raises
  // EStreamUnexpectedEnd.
  uint16_t ReadWord();
  void WriteWord(uint16_t value) { WriteValue(value); }

  // Any integer or floating-point value, little-endian, never scrambled. Reading raises
  // EStreamUnexpectedEnd when the stream ends inside the value.
  template <class T>
  T ReadValue() {
    static_assert(std::is_arithmetic_v<T>);
    unsigned char bytes[sizeof(T)];
    ReadExact(bytes, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) ReverseBytes(bytes, sizeof(T));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  template <class T>
  void WriteValue(T value) {
    static_assert(std::is_arithmetic_v<T>);
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) ReverseBytes(bytes, sizeof(T));
    WriteExact(bytes, sizeof(T));
  }

  // Reads one length-prefixed string. Fewer than 4 length bytes, or fewer string bytes than the
  // length says, raise EStreamUnexpectedEnd "Unexpected end of file/stream."; a length above
  // `maxSize` raises EStreamError "String is too long. File may be corrupt."; a negative
  // length gives the empty string.
  std::string ReadString(int32_t maxSize);
  // Writes one length-prefixed string, cut to `maxSize` bytes.
  void WriteString(const std::string& str, int32_t maxSize);
  // Appends the whole content of the stream to `str`; the position stays where it was.
  void AddToString(std::string& str);

  // Scrambling in place; applying it twice restores the bytes.
  static void Scramble(std::string& bytes, const std::string& key);

 private:
  TStream& Checked();
  void ReadExact(void* buffer, size_t count);
  void WriteExact(const void* buffer, size_t count);
  static void ReverseBytes(unsigned char* bytes, size_t count);

  TStream* FStream = nullptr;
  bool FRelease = false;
};

}  // namespace orvik
