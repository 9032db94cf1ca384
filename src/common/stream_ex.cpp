#include "common/stream_ex.h"

#include <algorithm>
#include <limits>

namespace orvik {

namespace {

const char kUnexpectedEnd[] = "Unexpected end of file/stream.";
const char kTooLong[] = "String is too long. File may be corrupt.";

}  // namespace

TStreamEx::TStreamEx(TStream* stream, bool releaseStream)
    : FStream(stream), FRelease(releaseStream) {}

TStreamEx::TStreamEx(std::unique_ptr<TStream> stream) : FStream(stream.release()), FRelease(true) {}

TStreamEx::~TStreamEx() {
  if (FRelease) delete FStream;
}

TStream& TStreamEx::Checked() {
  if (FStream == nullptr) throw EStreamError("Stream is not assigned");
  return *FStream;
}

int64_t TStreamEx::Position() { return Checked().Position(); }

int64_t TStreamEx::Size() { return Checked().Size(); }

int64_t TStreamEx::Seek(int64_t offset, uint16_t origin) { return Checked().Seek(offset, origin); }

void TStreamEx::Clear() {
  auto* memory = dynamic_cast<TMemoryStream*>(&Checked());
  if (memory == nullptr) throw EStreamError("SetSize not implemented for this type of Stream");
  memory->Clear();
}

int32_t TStreamEx::Read(void* buffer, int32_t count) { return Checked().Read(buffer, count); }

int32_t TStreamEx::Write(const void* buffer, int32_t count) {
  return Checked().Write(buffer, count);
}

void TStreamEx::ReadExact(void* buffer, size_t count) {
  if (Checked().Read(buffer, static_cast<int32_t>(count)) != static_cast<int32_t>(count)) {
    throw EStreamUnexpectedEnd(kUnexpectedEnd);
  }
}

void TStreamEx::WriteExact(const void* buffer, size_t count) {
  Checked().WriteBuffer(buffer, static_cast<int32_t>(count));
}

void TStreamEx::ReverseBytes(unsigned char* bytes, size_t count) {
  std::reverse(bytes, bytes + count);
}

uint16_t TStreamEx::ReadWord() { return ReadValue<uint16_t>(); }

void TStreamEx::Scramble(std::string& bytes, const std::string& key) {
  if (key.empty()) return;
  const size_t keyLength = key.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Byte i + 1, counted from 1, meets key byte (i + 1) mod L.
    bytes[i] = static_cast<char>(bytes[i] ^ key[(i + 1) % keyLength]);
  }
}

std::string TStreamEx::ReadString(int32_t maxSize) {
  TStream& stream = Checked();
  int32_t length = ReadValue<int32_t>();
  if (length > maxSize) throw EStreamError(kTooLong);
  if (length <= 0) return {};
  // The length is checked against the bytes present before anything is allocated.
  int64_t remaining = stream.Size() - stream.Position();
  if (remaining < length) throw EStreamUnexpectedEnd(kUnexpectedEnd);
  std::string str(static_cast<size_t>(length), '\0');
  ReadExact(str.data(), str.size());
  Scramble(str, EncryptionKey);
  return str;
}

void TStreamEx::WriteString(const std::string& str, int32_t maxSize) {
  Checked();
  size_t limit = static_cast<size_t>(std::max<int32_t>(maxSize, 0));
  int32_t length = static_cast<int32_t>(std::min(str.size(), limit));
  std::string body = str.substr(0, static_cast<size_t>(length));
  Scramble(body, EncryptionKey);
  WriteValue<int32_t>(length);
  if (length > 0) WriteExact(body.data(), body.size());
}

void TStreamEx::AddToString(std::string& str) {
  TStream& stream = Checked();
  int64_t size = stream.Size();
  if (size <= 0) return;
  if (size > std::numeric_limits<int32_t>::max()) throw EStreamError(kTooLong);
  int64_t position = stream.Position();
  stream.Seek(0, platform::soFromBeginning);
  size_t oldLength = str.size();
  str.resize(oldLength + static_cast<size_t>(size));
  int32_t got = stream.Read(str.data() + oldLength, static_cast<int32_t>(size));
  str.resize(oldLength + static_cast<size_t>(std::max<int32_t>(got, 0)));
  stream.Seek(position, platform::soFromBeginning);
}

}  // namespace orvik
