// Fuzzes the text helpers that decode outside text: escapes, hex forms, base64, the scrambler,
// UTF-8/UTF-7/code-page conversions, CSV fields and tag values. The first byte chooses the
// helper (and a small parameter), the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "core/request_text.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const int n = (selector >> 4) - 2;  // field numbers from -2 to 13
  switch (selector & 0x0F) {
    case 0:
      // No round-trip check: a literal "%0D" in a field is not escaped and reads back as CR.
      (void)UnescapeCRLF(in);
      (void)EscapeCRLF(in);
      break;
    case 1: {
      (void)HexUnescape(in);
      if (HexUnescape(HexEscape(in)) != in) __builtin_trap();
      break;
    }
    case 2:
      (void)HexToDouble(in);
      (void)HexToDouble(in.substr(0, 16));
      break;
    case 3:
      (void)HexToWide(in);
      break;
    case 4:
      (void)UrlDecode(in);
      if (UrlDecode(UrlEncode(in, (selector & 0x10) != 0)) != in) __builtin_trap();
      break;
    case 5:
      (void)Base64DecodeText(in);
      break;
    case 6:
      try {
        (void)UnscrambleText(in);
      } catch (const EConvertError&) {
      }
      if (UnscrambleText(ScrambleText(in)) != in) __builtin_trap();
      break;
    case 7: {
      const std::u16string wide = Utf8ToWide(in);
      // Well-formed UTF-8 survives the trip back.
      if (Utf8ToWide(WideToUtf8(wide)) != wide) __builtin_trap();
      break;
    }
    case 8:
      (void)Utf7ToWide(in);
      break;
    case 9: {
      std::u16string wide(in.size() / 2, u'\0');
      for (size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<char16_t>(static_cast<uint8_t>(in[2 * i]) |
                                        (static_cast<uint8_t>(in[2 * i + 1]) << 8));
      }
      static const uint16_t kPages[] = {kCpAcp, kCpOemCp, 1251, 932, kCpUtf7, kCpUtf8};
      (void)WideToCodePage(wide, kPages[(selector >> 4) % 6]);
      break;
    }
    case 10:
      (void)CsvField(in, n, ',');
      (void)CsvField(in, n, ';');
      break;
    case 11: {
      std::string text(in);
      const size_t len = text.size();
      (void)CutTagValue(text, "b");
      if (text.size() > len) __builtin_trap();
      (void)GetTagValue(AnsiToWide(in), u"b");
      break;
    }
    case 12:
      (void)GetLineN(in, n, true);
      (void)TextAfterLines(in, n);
      (void)ExtractWord(in, n, ' ');
      (void)FieldStartPos(in, n, ' ');
      (void)LastToken(in, ' ');
      (void)FirstToken(in);
      break;
    case 13:
      (void)GetReplyCode(in);
      (void)DecodeLength(in, 1 << ((selector >> 4) & 3));
      (void)LEToInt32(in);
      try {
        (void)DotStrToFloat(in);
      } catch (const EConvertError&) {
      }
      break;
    default:
      (void)OemToAnsi(in);
      (void)Koi8ToWin1251(in);
      break;
  }
  return 0;
}
