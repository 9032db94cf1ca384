#include "common/variant.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "common/text.h"

namespace orvik {

namespace {

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The short date format of the agent's display: month/day/year without leading zeros.
std::u16string ShortDateText(TDateTime t) {
  int y, m, d, h, n, s, ms;
  if (!DecodeDateTime(t, y, m, d, h, n, s, ms)) return u"Invalid date";
  return Widen(std::to_string(m) + "/" + std::to_string(d) + "/" + std::to_string(y));
}

std::u16string ArrayText(const TVarArray& array) {
  std::string text = "array[";
  std::string dims;
  for (const TVarArray::TBound& b : array.Bounds) {
    dims += std::to_string(b.Low) + ".." + std::to_string(b.High) + " ";
  }
  if (!dims.empty()) dims.pop_back();
  return Widen(text + dims + "]");
}

std::u16string ConvertUnchecked(const TVariant& value, uint32_t codePage) {
  struct Visitor {
    uint32_t codePage;
    std::u16string operator()(const TVarEmpty&) const { return {}; }
    std::u16string operator()(const TVarNull&) const { return {}; }
    std::u16string operator()(bool b) const { return b ? u"True" : u"False"; }
    std::u16string operator()(int64_t v) const { return Widen(std::to_string(v)); }
    std::u16string operator()(uint64_t v) const { return Widen(std::to_string(v)); }
    std::u16string operator()(double v) const { return Widen(FloatToGeneralText(v)); }
    std::u16string operator()(const TVarDate& d) const { return ShortDateText(d.Value); }
    std::u16string operator()(const std::u16string& s) const {
      // The bytes of the chosen code page, read back as ANSI text: the reply then carries
      // the text in that code page once it is written out in the ANSI code page.
      if (s.empty() || codePage > 0xFFFF) return {};
      return AnsiToWide(WideToCodePage(s, static_cast<uint16_t>(codePage)));
    }
    std::u16string operator()(const TVarArray& a) const { return ArrayText(a); }
  };
  return std::visit(Visitor{codePage}, value.V);
}

}  // namespace

TVariant TVariant::Array1D(std::vector<TVariant> elements, int32_t low) {
  TVarArray array;
  array.Bounds.push_back(
      {low, static_cast<int32_t>(low + static_cast<int64_t>(elements.size()) - 1)});
  array.Elements = std::move(elements);
  return TVariant(std::move(array));
}

std::string FloatToGeneralText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(value));
  std::string_view s(buf);
  size_t e = s.find('e');
  std::string digits;
  digits += s[0];
  digits.append(s.substr(2, e - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = std::atoi(buf + e + 1);

  std::string out = value < 0 ? "-" : "";
  if (exp >= -5 && exp < 15) {
    if (exp >= 0) {
      size_t intLen = static_cast<size_t>(exp) + 1;
      if (digits.size() <= intLen) {
        out += digits + std::string(intLen - digits.size(), '0');
      } else {
        out += digits.substr(0, intLen) + "." + digits.substr(intLen);
      }
    } else {
      out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exp);
  }
  return out;
}

std::u16string VariantToText(const TVariant& value, uint32_t codePage) {
  try {
    return ConvertUnchecked(value, codePage);
  } catch (const std::exception& e) {
    return AnsiToWide(e.what());
  }
}

std::u16string VariantArrayToText(const TVariant& value, int32_t limit, uint32_t codePage,
                                  std::u16string_view separator) {
  const TVarArray* array = std::get_if<TVarArray>(&value.V);
  if (array == nullptr || array->Bounds.size() != 1) return VariantToText(value, codePage);
  const TVarArray::TBound b = array->Bounds[0];
  int64_t count = int64_t{b.High} - b.Low + 1;
  if (count > limit) return VariantToText(value, codePage);

  std::u16string text;
  for (int64_t index = b.Low; index <= b.High; ++index) {
    if (index > limit) {
      text.append(separator);
      text += u"...";
      break;
    }
    if (index > b.Low) text.append(separator);
    size_t slot = static_cast<size_t>(index - b.Low);
    if (slot < array->Elements.size()) text += VariantToText(array->Elements[slot], codePage);
  }
  return text;
}

}  // namespace orvik
