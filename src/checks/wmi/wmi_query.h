// The management query client: one WQL query laid out as a grid of texts, single properties,
// array properties of every instance, and the text of a management date.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "checks/wmi/wmi_backend.h"
#include "common/dates.h"
#include "common/variant.h"

namespace orvik {

using OleArr = std::vector<TVariant>;

// Splits a "[:x64]" or "[:x32]" suffix (exact case) off the namespace into params.
void ApplyNamespaceSuffix(const std::string& nameSpace, TWmiConnectParams& params);

class TWMI {
 public:
  TWMI() = default;

  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& host) { FHost = host.empty() ? "." : host; }
  const std::string& NameSpace() const { return FNameSpace; }
  void SetNameSpace(const std::string& ns) { FNameSpace = ns.empty() ? "root\\cimv2" : ns; }

  // Clears LastErrMsg and runs ExecWmiQuery with this object's settings.
  bool txtProcessWMIQuery(const std::string& query, std::vector<std::string>& Names,
                          std::vector<std::string>& Values, int32_t& cols, int32_t& rows,
                          bool DontReplaceCRLF = false);

  // A connection with this object's settings and no architecture handling. Throws EWmiError.
  std::unique_ptr<TWmiConnection> Connect() const;

  int32_t FCodePage = 1250;
  std::string UserName;
  std::string Password;
  std::string LastErrMsg;

 private:
  std::string FHost = ".";
  std::string FNameSpace = "root\\cimv2";
};

// Runs a query and lays its objects out as a grid: Names holds the columns (the properties of
// the first object with the most properties), Values rows x cols texts row after row. False
// with "Error: " and the provider's text when the query cannot run.
bool ExecWmiQuery(const std::string& host, const std::string& nameSpace, const std::string& user,
                  const std::string& password, const std::string& query,
                  std::vector<std::string>& Names, std::vector<std::string>& Values,
                  int32_t codePage, int32_t& cols, int32_t& rows, std::string& errorText,
                  bool DontReplaceCRLF = false);

// One property of the objects of a class (all of them with allObjects, one per line). False
// with "not found" when there is none, or with "Error: " and a text.
bool WmiGetProperty(const std::string& host, const std::string& nameSpace,
                    const std::string& user, const std::string& password,
                    const std::string& className, const std::string& propertyName,
                    const std::string& condition, bool allObjects, int32_t codePage,
                    std::string& resultText);

// The property of that exact name of every instance of a class, one element per instance.
bool WmiGetArrayProperty(const std::string& host, const std::string& nameSpace,
                         const std::string& user, const std::string& password,
                         const std::string& className, const std::string& propertyName,
                         OleArr& values, std::string& errorText);

// A value as reply text: arrays of up to four elements joined by " | ", CR and LF written as
// "#13" and "#10".
std::string WmiValueText(const TVariant& value, int32_t codePage);

// The security flags of a connection: 128 (return within two minutes).
int32_t WmiConnectFlags();

// "yyyymmdd" with optional "HHMMSS" (exactly 14 characters) as a date-time; throws
// EOrvikError("invalid date") for fewer than 8 characters or a date that does not exist.
TDateTime CimDateToDateTime(const std::string& text);

// Text of the given column of a row, "" when out of range.
const std::string& GridCell(const std::vector<std::string>& values, int32_t cols, int32_t row,
                            int32_t col);
// Index of the column whose lower-cased name is `lowerName`, -1 when none.
int32_t GridColumn(const std::vector<std::string>& names, const std::string& lowerName);

}  // namespace orvik
