// Helpers the management engines share: the result grid of one query, clients set up for a
// host, and the number readers of grid cells.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checks/wmi/wmi_query.h"

namespace orvik {

struct TWmiGrid {
  std::vector<std::string> FNames, FValues;
  int32_t FCols = 0, FRows = 0;
  const std::string& Cell(int32_t row, int32_t col) const {
    return GridCell(FValues, FCols, row, col);
  }
  int32_t Col(const std::string& lower) const { return GridColumn(FNames, lower); }
};

// Runs a query through the client into the grid; false with the client's LastErrMsg set.
bool RunWmiGrid(TWMI& wmi, const std::string& query, TWmiGrid& grid, bool keepLineBreaks = false);

// A client for host, user and password in a namespace.
TWMI MakeWmiClient(const std::string& host, const std::string& user, const std::string& password,
                   const std::string& nameSpace = "root\\cimv2");

// A host text without a leading "\\".
std::string WmiHostName(const std::string& host);

// Reads a whole decimal integer (blanks around it allowed).
bool TryWmiInt64(std::string_view text, int64_t& value);
// The same, or -1.
int64_t WmiInt64OrMinusOne(std::string_view text);
// The same, or throws EOrvikError("'text' is not a valid integer value").
int64_t WmiStrToInt64(std::string_view text);
// Nearest integer, halves to the even neighbour.
int64_t RoundHalfEven(double x);

}  // namespace orvik
