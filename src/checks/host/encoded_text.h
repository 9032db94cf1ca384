// Text files in UTF-8, UTF-16 and UTF-32 read piece by piece, and the lines of a growing log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvik {

// Encodings as requests number them.
enum TTextEncoding : int {
  teAscii = 0,
  teUtf8 = 1,
  teUtf16 = 2,  // little-endian
  teUtf16BE = 3,
  teUtf32 = 4,  // little-endian
  teUtf32BE = 5,
};

// Bytes per unit of an encoding 1 to 5 (1, 2, 2, 4, 4); 1 for the 8-bit text of encoding 0.
int EncodingUnitSize(int encoding);

// Throws EOrvikError "Invalid text encoding mode" unless the encoding is 1 to 5.
void CheckTextEncoding(int encoding);

// Decodes the bytes of consecutive reads into UTF-16. A read may end inside a character: its
// bytes are held back and go in front of the next read's. UTF-8 must be valid (EOrvikError
// "Invalid UTF-8 encoding" otherwise); UTF-32 units that are no code point become U+FFFD.
class TEncodedTextDecoder {
 public:
  explicit TEncodedTextDecoder(int encoding);
  void Feed(std::string_view bytes, std::u16string& out);

 private:
  int FEncoding;
  std::string FHeld;
};

// The UTF-16 text of one complete line's bytes; UTF-8 that is not valid becomes U+FFFD.
std::u16string DecodeLineUnits(std::string_view bytes, int encoding);

// Reads the lines of a log: runs of units other than CR and LF, each ended by one of them;
// empty lines are skipped. Units are read in the encoding's byte order. A line longer than the
// limit keeps its first `maxLine` bytes and the rest is skipped up to its terminator.
class TLogLineReader {
 public:
  using TSource = std::function<size_t(char* buffer, size_t count)>;
  static constexpr size_t kBufferSize = 16384;
  TLogLineReader(TSource source, int encoding, size_t maxLine = 1 << 20);

  // The next complete line (its bytes, terminator excluded) and the bytes it consumed since
  // the previous line (skipped terminators, the line and its terminator). False at the end of
  // the data; a last line without its terminator is not returned and not counted.
  bool Next(std::string& line, int64_t& consumed);

 private:
  bool Fill();
  uint32_t UnitAt(size_t pos) const;

  TSource FSource;
  size_t FUnit;
  bool FBigEndian;
  size_t FMaxLine;
  std::string FBuffer;
  size_t FPos = 0;
  bool FEnd = false;
};

}  // namespace orvik
