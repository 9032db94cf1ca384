// A self-describing value of the kinds that automation interfaces (WMI properties, XML node
// values) hand back, and its display text for test replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/dates.h"

namespace orvik {

struct TVariant;

struct TVarEmpty {};
struct TVarNull {};
struct TVarDate {
  TDateTime Value = 0;
};

// An array of one or more dimensions. Elements are stored with the last index varying
// fastest; a one-dimensional array holds High - Low + 1 elements.
struct TVarArray {
  struct TBound {
    int32_t Low = 0;
    int32_t High = -1;
  };
  std::vector<TBound> Bounds;
  std::vector<TVariant> Elements;
};

struct TVariant {
  using Value = std::variant<TVarEmpty, TVarNull, bool, int64_t, uint64_t, double, TVarDate,
                             std::u16string, TVarArray>;
  Value V;

  TVariant() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, TVariant> && std::is_constructible_v<Value, T>)
      TVariant(T value)
      : V(std::move(value)) {}
  TVariant(int32_t value) : V(int64_t{value}) {}
  TVariant(uint32_t value) : V(uint64_t{value}) {}
  TVariant(const char16_t* value) : V(std::u16string(value)) {}

  // A one-dimensional array with the given low bound.
  static TVariant Array1D(std::vector<TVariant> elements, int32_t low = 0);
};

// Display text: empty for empty and null, the date part of a date in the short date format
// (M/D/YYYY), a string re-read through the given code page (characters it lacks become "?"),
// "array[low..high ...]" for arrays, and the usual text of numbers and Booleans.
std::u16string VariantToText(const TVariant& value, uint32_t codePage);

// A one-dimensional array of at most limit elements as its elements joined by separator;
// any other value as VariantToText.
std::u16string VariantArrayToText(const TVariant& value, int32_t limit, uint32_t codePage,
                                  std::u16string_view separator);

// A floating-point number in the general format: up to 15 significant digits, fixed notation
// while it fits, else mantissa, "E" and exponent ("1E20", "1.5E-7").
std::string FloatToGeneralText(double value);

}  // namespace orvik
