// Code-page layer on glibc's iconv. Single-byte code pages are read once into a table (byte to
// UTF-16 and back); other code pages (UTF-7, the double-byte ones) go through iconv directly.
#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvik::platform {

namespace {

// Canonical compositions of a base letter and one combining mark (Latin, Greek and Cyrillic
// letters, the ones the 8-bit code pages hold): base, mark, composed.
struct Composition {
  char16_t base, mark, composed;
};
constexpr Composition kCompositions[] = {
    {0x0041, 0x0300, 0x00C0}, {0x0041, 0x0301, 0x00C1}, {0x0041, 0x0302, 0x00C2},
    {0x0041, 0x0303, 0x00C3}, {0x0041, 0x0304, 0x0100}, {0x0041, 0x0306, 0x0102},
    {0x0041, 0x0307, 0x0226}, {0x0041, 0x0308, 0x00C4}, {0x0041, 0x030A, 0x00C5},
    {0x0041, 0x030C, 0x01CD}, {0x0041, 0x030F, 0x0200}, {0x0041, 0x0311, 0x0202},
    {0x0041, 0x0328, 0x0104}, {0x0043, 0x0301, 0x0106}, {0x0043, 0x0302, 0x0108},
    {0x0043, 0x0307, 0x010A}, {0x0043, 0x030C, 0x010C}, {0x0043, 0x0327, 0x00C7},
    {0x0044, 0x030C, 0x010E}, {0x0045, 0x0300, 0x00C8}, {0x0045, 0x0301, 0x00C9},
    {0x0045, 0x0302, 0x00CA}, {0x0045, 0x0304, 0x0112}, {0x0045, 0x0306, 0x0114},
    {0x0045, 0x0307, 0x0116}, {0x0045, 0x0308, 0x00CB}, {0x0045, 0x030C, 0x011A},
    {0x0045, 0x030F, 0x0204}, {0x0045, 0x0311, 0x0206}, {0x0045, 0x0327, 0x0228},
    {0x0045, 0x0328, 0x0118}, {0x0047, 0x0301, 0x01F4}, {0x0047, 0x0302, 0x011C},
    {0x0047, 0x0306, 0x011E}, {0x0047, 0x0307, 0x0120}, {0x0047, 0x030C, 0x01E6},
    {0x0047, 0x0327, 0x0122}, {0x0048, 0x0302, 0x0124}, {0x0048, 0x030C, 0x021E},
    {0x0049, 0x0300, 0x00CC}, {0x0049, 0x0301, 0x00CD}, {0x0049, 0x0302, 0x00CE},
    {0x0049, 0x0303, 0x0128}, {0x0049, 0x0304, 0x012A}, {0x0049, 0x0306, 0x012C},
    {0x0049, 0x0307, 0x0130}, {0x0049, 0x0308, 0x00CF}, {0x0049, 0x030C, 0x01CF},
    {0x0049, 0x030F, 0x0208}, {0x0049, 0x0311, 0x020A}, {0x0049, 0x0328, 0x012E},
    {0x004A, 0x0302, 0x0134}, {0x004B, 0x030C, 0x01E8}, {0x004B, 0x0327, 0x0136},
    {0x004C, 0x0301, 0x0139}, {0x004C, 0x030C, 0x013D}, {0x004C, 0x0327, 0x013B},
    {0x004E, 0x0300, 0x01F8}, {0x004E, 0x0301, 0x0143}, {0x004E, 0x0303, 0x00D1},
    {0x004E, 0x030C, 0x0147}, {0x004E, 0x0327, 0x0145}, {0x004F, 0x0300, 0x00D2},
    {0x004F, 0x0301, 0x00D3}, {0x004F, 0x0302, 0x00D4}, {0x004F, 0x0303, 0x00D5},
    {0x004F, 0x0304, 0x014C}, {0x004F, 0x0306, 0x014E}, {0x004F, 0x0307, 0x022E},
    {0x004F, 0x0308, 0x00D6}, {0x004F, 0x030B, 0x0150}, {0x004F, 0x030C, 0x01D1},
    {0x004F, 0x030F, 0x020C}, {0x004F, 0x0311, 0x020E}, {0x004F, 0x031B, 0x01A0},
    {0x004F, 0x0328, 0x01EA}, {0x0052, 0x0301, 0x0154}, {0x0052, 0x030C, 0x0158},
    {0x0052, 0x030F, 0x0210}, {0x0052, 0x0311, 0x0212}, {0x0052, 0x0327, 0x0156},
    {0x0053, 0x0301, 0x015A}, {0x0053, 0x0302, 0x015C}, {0x0053, 0x030C, 0x0160},
    {0x0053, 0x0326, 0x0218}, {0x0053, 0x0327, 0x015E}, {0x0054, 0x030C, 0x0164},
    {0x0054, 0x0326, 0x021A}, {0x0054, 0x0327, 0x0162}, {0x0055, 0x0300, 0x00D9},
    {0x0055, 0x0301, 0x00DA}, {0x0055, 0x0302, 0x00DB}, {0x0055, 0x0303, 0x0168},
    {0x0055, 0x0304, 0x016A}, {0x0055, 0x0306, 0x016C}, {0x0055, 0x0308, 0x00DC},
    {0x0055, 0x030A, 0x016E}, {0x0055, 0x030B, 0x0170}, {0x0055, 0x030C, 0x01D3},
    {0x0055, 0x030F, 0x0214}, {0x0055, 0x0311, 0x0216}, {0x0055, 0x031B, 0x01AF},
    {0x0055, 0x0328, 0x0172}, {0x0057, 0x0302, 0x0174}, {0x0059, 0x0301, 0x00DD},
    {0x0059, 0x0302, 0x0176}, {0x0059, 0x0304, 0x0232}, {0x0059, 0x0308, 0x0178},
    {0x005A, 0x0301, 0x0179}, {0x005A, 0x0307, 0x017B}, {0x005A, 0x030C, 0x017D},
    {0x0061, 0x0300, 0x00E0}, {0x0061, 0x0301, 0x00E1}, {0x0061, 0x0302, 0x00E2},
    {0x0061, 0x0303, 0x00E3}, {0x0061, 0x0304, 0x0101}, {0x0061, 0x0306, 0x0103},
    {0x0061, 0x0307, 0x0227}, {0x0061, 0x0308, 0x00E4}, {0x0061, 0x030A, 0x00E5},
    {0x0061, 0x030C, 0x01CE}, {0x0061, 0x030F, 0x0201}, {0x0061, 0x0311, 0x0203},
    {0x0061, 0x0328, 0x0105}, {0x0063, 0x0301, 0x0107}, {0x0063, 0x0302, 0x0109},
    {0x0063, 0x0307, 0x010B}, {0x0063, 0x030C, 0x010D}, {0x0063, 0x0327, 0x00E7},
    {0x0064, 0x030C, 0x010F}, {0x0065, 0x0300, 0x00E8}, {0x0065, 0x0301, 0x00E9},
    {0x0065, 0x0302, 0x00EA}, {0x0065, 0x0304, 0x0113}, {0x0065, 0x0306, 0x0115},
    {0x0065, 0x0307, 0x0117}, {0x0065, 0x0308, 0x00EB}, {0x0065, 0x030C, 0x011B},
    {0x0065, 0x030F, 0x0205}, {0x0065, 0x0311, 0x0207}, {0x0065, 0x0327, 0x0229},
    {0x0065, 0x0328, 0x0119}, {0x0067, 0x0301, 0x01F5}, {0x0067, 0x0302, 0x011D},
    {0x0067, 0x0306, 0x011F}, {0x0067, 0x0307, 0x0121}, {0x0067, 0x030C, 0x01E7},
    {0x0067, 0x0327, 0x0123}, {0x0068, 0x0302, 0x0125}, {0x0068, 0x030C, 0x021F},
    {0x0069, 0x0300, 0x00EC}, {0x0069, 0x0301, 0x00ED}, {0x0069, 0x0302, 0x00EE},
    {0x0069, 0x0303, 0x0129}, {0x0069, 0x0304, 0x012B}, {0x0069, 0x0306, 0x012D},
    {0x0069, 0x0308, 0x00EF}, {0x0069, 0x030C, 0x01D0}, {0x0069, 0x030F, 0x0209},
    {0x0069, 0x0311, 0x020B}, {0x0069, 0x0328, 0x012F}, {0x006A, 0x0302, 0x0135},
    {0x006A, 0x030C, 0x01F0}, {0x006B, 0x030C, 0x01E9}, {0x006B, 0x0327, 0x0137},
    {0x006C, 0x0301, 0x013A}, {0x006C, 0x030C, 0x013E}, {0x006C, 0x0327, 0x013C},
    {0x006E, 0x0300, 0x01F9}, {0x006E, 0x0301, 0x0144}, {0x006E, 0x0303, 0x00F1},
    {0x006E, 0x030C, 0x0148}, {0x006E, 0x0327, 0x0146}, {0x006F, 0x0300, 0x00F2},
    {0x006F, 0x0301, 0x00F3}, {0x006F, 0x0302, 0x00F4}, {0x006F, 0x0303, 0x00F5},
    {0x006F, 0x0304, 0x014D}, {0x006F, 0x0306, 0x014F}, {0x006F, 0x0307, 0x022F},
    {0x006F, 0x0308, 0x00F6}, {0x006F, 0x030B, 0x0151}, {0x006F, 0x030C, 0x01D2},
    {0x006F, 0x030F, 0x020D}, {0x006F, 0x0311, 0x020F}, {0x006F, 0x031B, 0x01A1},
    {0x006F, 0x0328, 0x01EB}, {0x0072, 0x0301, 0x0155}, {0x0072, 0x030C, 0x0159},
    {0x0072, 0x030F, 0x0211}, {0x0072, 0x0311, 0x0213}, {0x0072, 0x0327, 0x0157},
    {0x0073, 0x0301, 0x015B}, {0x0073, 0x0302, 0x015D}, {0x0073, 0x030C, 0x0161},
    {0x0073, 0x0326, 0x0219}, {0x0073, 0x0327, 0x015F}, {0x0074, 0x030C, 0x0165},
    {0x0074, 0x0326, 0x021B}, {0x0074, 0x0327, 0x0163}, {0x0075, 0x0300, 0x00F9},
    {0x0075, 0x0301, 0x00FA}, {0x0075, 0x0302, 0x00FB}, {0x0075, 0x0303, 0x0169},
    {0x0075, 0x0304, 0x016B}, {0x0075, 0x0306, 0x016D}, {0x0075, 0x0308, 0x00FC},
    {0x0075, 0x030A, 0x016F}, {0x0075, 0x030B, 0x0171}, {0x0075, 0x030C, 0x01D4},
    {0x0075, 0x030F, 0x0215}, {0x0075, 0x0311, 0x0217}, {0x0075, 0x031B, 0x01B0},
    {0x0075, 0x0328, 0x0173}, {0x0077, 0x0302, 0x0175}, {0x0079, 0x0301, 0x00FD},
    {0x0079, 0x0302, 0x0177}, {0x0079, 0x0304, 0x0233}, {0x0079, 0x0308, 0x00FF},
    {0x007A, 0x0301, 0x017A}, {0x007A, 0x0307, 0x017C}, {0x007A, 0x030C, 0x017E},
    {0x00A8, 0x0301, 0x0385}, {0x00C4, 0x0304, 0x01DE}, {0x00C5, 0x0301, 0x01FA},
    {0x00C6, 0x0301, 0x01FC}, {0x00C6, 0x0304, 0x01E2}, {0x00D5, 0x0304, 0x022C},
    {0x00D6, 0x0304, 0x022A}, {0x00D8, 0x0301, 0x01FE}, {0x00DC, 0x0300, 0x01DB},
    {0x00DC, 0x0301, 0x01D7}, {0x00DC, 0x0304, 0x01D5}, {0x00DC, 0x030C, 0x01D9},
    {0x00E4, 0x0304, 0x01DF}, {0x00E5, 0x0301, 0x01FB}, {0x00E6, 0x0301, 0x01FD},
    {0x00E6, 0x0304, 0x01E3}, {0x00F5, 0x0304, 0x022D}, {0x00F6, 0x0304, 0x022B},
    {0x00F8, 0x0301, 0x01FF}, {0x00FC, 0x0300, 0x01DC}, {0x00FC, 0x0301, 0x01D8},
    {0x00FC, 0x0304, 0x01D6}, {0x00FC, 0x030C, 0x01DA}, {0x01B7, 0x030C, 0x01EE},
    {0x01EA, 0x0304, 0x01EC}, {0x01EB, 0x0304, 0x01ED}, {0x0226, 0x0304, 0x01E0},
    {0x0227, 0x0304, 0x01E1}, {0x022E, 0x0304, 0x0230}, {0x022F, 0x0304, 0x0231},
    {0x0292, 0x030C, 0x01EF}, {0x0391, 0x0301, 0x0386}, {0x0395, 0x0301, 0x0388},
    {0x0397, 0x0301, 0x0389}, {0x0399, 0x0301, 0x038A}, {0x0399, 0x0308, 0x03AA},
    {0x039F, 0x0301, 0x038C}, {0x03A5, 0x0301, 0x038E}, {0x03A5, 0x0308, 0x03AB},
    {0x03A9, 0x0301, 0x038F}, {0x03B1, 0x0301, 0x03AC}, {0x03B5, 0x0301, 0x03AD},
    {0x03B7, 0x0301, 0x03AE}, {0x03B9, 0x0301, 0x03AF}, {0x03B9, 0x0308, 0x03CA},
    {0x03BF, 0x0301, 0x03CC}, {0x03C5, 0x0301, 0x03CD}, {0x03C5, 0x0308, 0x03CB},
    {0x03C9, 0x0301, 0x03CE}, {0x03CA, 0x0301, 0x0390}, {0x03CB, 0x0301, 0x03B0},
    {0x0406, 0x0308, 0x0407}, {0x0413, 0x0301, 0x0403}, {0x0415, 0x0300, 0x0400},
    {0x0415, 0x0308, 0x0401}, {0x0418, 0x0300, 0x040D}, {0x0418, 0x0306, 0x0419},
    {0x041A, 0x0301, 0x040C}, {0x0423, 0x0306, 0x040E}, {0x0433, 0x0301, 0x0453},
    {0x0435, 0x0300, 0x0450}, {0x0435, 0x0308, 0x0451}, {0x0438, 0x0300, 0x045D},
    {0x0438, 0x0306, 0x0439}, {0x043A, 0x0301, 0x045C}, {0x0443, 0x0306, 0x045E},
    {0x0456, 0x0308, 0x0457},
};

char32_t Compose(char32_t base, char32_t mark) {
  for (const auto& c : kCompositions) {
    if (c.base == base && c.mark == mark) return c.composed;
  }
  return 0;
}

bool IsNonSpacing(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

constexpr char32_t kBadCodePoint = 0xFFFFFFFF;  // a lone surrogate

std::string CharsetName(uint16_t cp) {
  if (cp >= 28591 && cp <= 28599) return "ISO-8859-" + std::to_string(cp - 28590);
  switch (cp) {
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case kCodePageUtf7:
      return "UTF-7";
    default:
      return "CP" + std::to_string(cp);
  }
}

class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }
  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

struct SingleByteTable {
  char16_t toWide[256] = {};
  std::unordered_map<char16_t, uint8_t> fromWide;
};

// Reads a code page into a table when every byte stands alone; null for unknown code pages
// and for those with multi-byte sequences or shift states.
std::shared_ptr<const SingleByteTable> BuildTable(uint16_t cp) {
  Iconv cd("UTF-16LE", CharsetName(cp));
  if (!cd.ok()) return nullptr;
  auto table = std::make_shared<SingleByteTable>();
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char outBuf[8];
    char* inPtr = &in;
    size_t inLeft = 1;
    char* outPtr = outBuf;
    size_t outLeft = sizeof outBuf;
    cd.Reset();
    size_t r = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
    size_t produced = sizeof outBuf - outLeft;
    char16_t wide;
    if (r == static_cast<size_t>(-1)) {
      if (errno != EILSEQ) return nullptr;  // a lead byte: not a single-byte code page
      // Windows maps the unassigned bytes 80-9F of its 125x code pages to the C1 controls of
      // the same value; other unassigned bytes read as the replacement character.
      wide =
          cp >= 1250 && cp <= 1258 && b >= 0x80 && b <= 0x9F ? static_cast<char16_t>(b) : u'\uFFFD';
    } else if (produced == 2) {
      wide = static_cast<char16_t>(static_cast<unsigned char>(outBuf[0]) |
                                   (static_cast<unsigned char>(outBuf[1]) << 8));
    } else {
      return nullptr;
    }
    table->toWide[b] = wide;
    if (wide != u'\uFFFD') table->fromWide.emplace(wide, static_cast<uint8_t>(b));
  }
  return table;
}

struct TableEntry {
  bool known = false;
  std::shared_ptr<const SingleByteTable> table;
};

std::shared_ptr<const SingleByteTable> TableFor(uint16_t cp) {
  static std::mutex mutex;
  static std::map<uint16_t, TableEntry> cache;
  std::lock_guard lock(mutex);
  TableEntry& entry = cache[cp];
  if (!entry.known) {
    entry.table = BuildTable(cp);
    entry.known = true;
  }
  return entry.table;
}

std::vector<char32_t> CodePoints(std::u16string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cps.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cps.push_back(kBadCodePoint);
    } else {
      cps.push_back(u);
    }
  }
  return cps;
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// Composes base letters with their following marks where canEncode accepts the composed
// letter, drops the other marks and hands every remaining code point to emit.
template <typename CanEncode, typename Emit>
void ComposeAndEmit(const std::vector<char32_t>& cps, CanEncode canEncode, Emit emit) {
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (IsNonSpacing(c)) continue;  // a mark without a base
    while (i + 1 < cps.size() && IsNonSpacing(cps[i + 1])) {
      char32_t composed = Compose(c, cps[i + 1]);
      if (composed != 0 && canEncode(composed)) c = composed;
      ++i;
    }
    emit(c);
  }
}

// Runs one iconv step over [in, in + len) into out; false on an error other than a full
// output buffer. Grows out as needed.
bool IconvAppend(iconv_t cd, const char* in, size_t len, std::string& out) {
  char* inPtr = const_cast<char*>(in);
  size_t inLeft = len;
  for (;;) {
    char buf[256];
    char* outPtr = buf;
    size_t outLeft = sizeof buf;
    size_t r = iconv(cd, in ? &inPtr : nullptr, in ? &inLeft : nullptr, &outPtr, &outLeft);
    out.append(buf, sizeof buf - outLeft);
    if (r != static_cast<size_t>(-1)) return true;
    if (errno != E2BIG) return false;
  }
}

bool MultiByteToWide(std::string_view bytes, uint16_t cp, std::u16string& out) {
  Iconv cd("UTF-16LE", CharsetName(cp));
  if (!cd.ok()) return false;
  std::string raw;
  size_t pos = 0;
  while (pos < bytes.size()) {
    char* inPtr = const_cast<char*>(bytes.data() + pos);
    size_t inLeft = bytes.size() - pos;
    char buf[512];
    char* outPtr = buf;
    size_t outLeft = sizeof buf;
    size_t r = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
    raw.append(buf, sizeof buf - outLeft);
    pos = bytes.size() - inLeft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // An invalid or incomplete sequence: one replacement character, then go on after it.
    const int error = errno;
    raw.append("\xFD\xFF", 2);
    cd.Reset();
    if (error == EINVAL) break;
    ++pos;
  }
  IconvAppend(cd.get(), nullptr, 0, raw);  // the closing shift sequence, if any
  out.clear();
  out.reserve(raw.size() / 2);
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                        (static_cast<unsigned char>(raw[i + 1]) << 8)));
  }
  return true;
}

bool WideToMultiByte(std::u16string_view text, uint16_t cp, std::string& out, char defaultChar) {
  Iconv cd(CharsetName(cp), "UTF-32LE");
  Iconv probe(CharsetName(cp), "UTF-32LE");
  if (!cd.ok() || !probe.ok()) return false;
  auto toLE = [](char32_t c, char* b) {
    for (int k = 0; k < 4; ++k) b[k] = static_cast<char>((c >> (8 * k)) & 0xFF);
  };
  auto canEncode = [&](char32_t c) {
    char in[4];
    toLE(c, in);
    std::string scratch;
    probe.Reset();
    return IconvAppend(probe.get(), in, 4, scratch);
  };
  out.clear();
  ComposeAndEmit(CodePoints(text), canEncode, [&](char32_t c) {
    char in[4];
    toLE(c == kBadCodePoint ? char32_t(0xFFFD) : c, in);
    if (c == kBadCodePoint || !IconvAppend(cd.get(), in, 4, out)) {
      toLE(static_cast<unsigned char>(defaultChar), in);
      IconvAppend(cd.get(), in, 4, out);
    }
  });
  IconvAppend(cd.get(), nullptr, 0, out);
  return true;
}

}  // namespace

uint16_t ResolveCodePage(uint16_t codePage) {
  if (codePage == 0) return kCodePageAnsi;
  if (codePage == 1) return kCodePageOem;
  return codePage;
}

bool CodePageToWide(std::string_view bytes, uint16_t codePage, std::u16string& out) {
  uint16_t cp = ResolveCodePage(codePage);
  if (cp == kCodePageUtf8) {
    out = Utf8Decode(bytes);
    return true;
  }
  if (auto table = TableFor(cp)) {
    out.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      out[i] = table->toWide[static_cast<unsigned char>(bytes[i])];
    }
    return true;
  }
  return MultiByteToWide(bytes, cp, out);
}

bool WideToCodePage(std::u16string_view text, uint16_t codePage, std::string& out,
                    char defaultChar) {
  uint16_t cp = ResolveCodePage(codePage);
  if (cp == kCodePageUtf8) {
    out = Utf8Encode(text);
    return true;
  }
  if (auto table = TableFor(cp)) {
    out.clear();
    out.reserve(text.size());
    auto lookup = [&](char32_t c) -> int {
      if (c > 0xFFFF) return -1;
      auto it = table->fromWide.find(static_cast<char16_t>(c));
      return it == table->fromWide.end() ? -1 : it->second;
    };
    ComposeAndEmit(
        CodePoints(text), [&](char32_t c) { return lookup(c) >= 0; },
        [&](char32_t c) {
          int b = lookup(c);
          out.push_back(b >= 0 ? static_cast<char>(b) : defaultChar);
        });
    return true;
  }
  return WideToMultiByte(text, cp, out, defaultChar);
}

std::u16string Utf8Decode(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b0 = at(i);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      c = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      c = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      unsigned char b = at(i + k);
      unsigned char kLo = k == 1 ? lo : 0x80, kHi = k == 1 ? hi : 0xBF;
      if (b < kLo || b > kHi) break;
      c = (c << 6) | (b & 0x3F);
    }
    if (k < len) {
      out.push_back(u'\uFFFD');  // the maximal malformed prefix becomes one replacement
      i += k;
      continue;
    }
    AppendUtf16(out, c);
    i += len;
  }
  return out;
}

std::string Utf8Encode(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : CodePoints(text)) {
    if (c == kBadCodePoint) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace orvik::platform
