#include "checks/wmi/wmi_query.h"

#include <cctype>

#include "common/text.h"

namespace orvik {

namespace {

std::string ValueToGridText(const TVariant& value, int32_t codePage, bool keepLineBreaks) {
  if (keepLineBreaks) return WideToAnsi(VariantToText(value, static_cast<uint32_t>(codePage)));
  return WmiValueText(value, codePage);
}

}  // namespace

void ApplyNamespaceSuffix(const std::string& nameSpace, TWmiConnectParams& params) {
  params.FNameSpace = nameSpace;
  params.FArchitecture = 0;
  if (nameSpace.size() < 6) return;
  std::string tail = nameSpace.substr(nameSpace.size() - 6);
  if (tail == "[:x64]") params.FArchitecture = 64;
  if (tail == "[:x32]") params.FArchitecture = 32;
  if (params.FArchitecture != 0) params.FNameSpace.resize(nameSpace.size() - 6);
}

std::unique_ptr<TWmiConnection> TWMI::Connect() const {
  TWmiConnectParams params;
  params.FHost = FHost;
  params.FNameSpace = FNameSpace;
  params.FUser = UserName;
  params.FPassword = Password;
  params.FFlags = WmiConnectFlags();
  return WmiConnect(params);
}

bool TWMI::txtProcessWMIQuery(const std::string& query, std::vector<std::string>& Names,
                              std::vector<std::string>& Values, int32_t& cols, int32_t& rows,
                              bool DontReplaceCRLF) {
  LastErrMsg.clear();
  return ExecWmiQuery(FHost, FNameSpace, UserName, Password, query, Names, Values, FCodePage, cols,
                      rows, LastErrMsg, DontReplaceCRLF);
}

bool ExecWmiQuery(const std::string& host, const std::string& nameSpace, const std::string& user,
                  const std::string& password, const std::string& query,
                  std::vector<std::string>& Names, std::vector<std::string>& Values,
                  int32_t codePage, int32_t& cols, int32_t& rows, std::string& errorText,
                  bool DontReplaceCRLF) {
  errorText.clear();
  cols = 0;
  rows = 0;
  Names.clear();
  Values.clear();
  try {
    TWmiConnectParams params;
    params.FHost = host;
    params.FUser = user;
    params.FPassword = password;
    params.FFlags = WmiConnectFlags();
    ApplyNamespaceSuffix(nameSpace, params);
    TWmiObjects objects = WmiConnect(params)->ExecQuery(query);

    // Columns: the properties of the first object with the most of them.
    size_t widest = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
      ++rows;
      if (static_cast<int32_t>(objects[i].FProps.size()) > cols) {
        cols = static_cast<int32_t>(objects[i].FProps.size());
        widest = i;
      }
    }
    if (cols > 0 && rows > 0) {
      for (const TWmiProperty& p : objects[widest].FProps) Names.push_back(p.FName);
      Values.assign(static_cast<size_t>(cols) * static_cast<size_t>(rows), std::string());
      for (size_t j = 0; j < objects.size(); ++j) {
        const TWmiObject& obj = objects[j];
        for (size_t k = 0; k < obj.FProps.size() && k < static_cast<size_t>(cols); ++k) {
          int32_t c = -1;
          for (size_t n = 0; n < Names.size(); ++n) {
            if (SameTextAscii(Names[n], obj.FProps[k].FName)) {
              c = static_cast<int32_t>(n);
              break;
            }
          }
          if (c < 0) continue;
          Values[j * static_cast<size_t>(cols) + static_cast<size_t>(c)] =
              ValueToGridText(obj.FProps[k].FValue, codePage, DontReplaceCRLF);
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    errorText = std::string("Error: ") + e.what();
    return false;
  }
}

bool WmiGetProperty(const std::string& host, const std::string& nameSpace,
                    const std::string& user, const std::string& password,
                    const std::string& className, const std::string& propertyName,
                    const std::string& condition, bool allObjects, int32_t codePage,
                    std::string& resultText) {
  resultText.clear();
  bool found = false;
  try {
    TWmiConnectParams params;
    params.FHost = host;
    params.FNameSpace = nameSpace;
    params.FUser = user;
    params.FPassword = password;
    params.FFlags = WmiConnectFlags();
    std::string query = "SELECT " + propertyName + " FROM " + className;
    if (!condition.empty()) query += " " + condition;
    TWmiObjects objects = WmiConnect(params)->ExecQuery(query);
    for (const TWmiObject& obj : objects) {
      found = true;
      const TVariant* v = obj.Find(propertyName);
      if (v == nullptr) throw EWmiError("Not found");
      resultText += WmiValueText(*v, codePage);
      if (!allObjects) break;
      resultText += "\r\n";
    }
    if (!found) resultText = "not found";
  } catch (const std::exception& e) {
    resultText = std::string("Error: ") + e.what();
    found = false;
  }
  resultText = TrimText(resultText);
  return found;
}

bool WmiGetArrayProperty(const std::string& host, const std::string& nameSpace,
                         const std::string& user, const std::string& password,
                         const std::string& className, const std::string& propertyName,
                         OleArr& values, std::string& errorText) {
  values.clear();
  errorText.clear();
  try {
    TWmiConnectParams params;
    params.FHost = host;
    params.FNameSpace = nameSpace;
    params.FUser = user;
    params.FPassword = password;
    params.FFlags = WmiConnectFlags();
    for (const TWmiObject& obj : WmiConnect(params)->Instances(className)) {
      values.emplace_back();
      for (const TWmiProperty& p : obj.FProps) {
        if (p.FName == propertyName) {
          values.back() = p.FValue;
          break;
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    errorText = std::string("Error: ") + e.what();
    return false;
  }
}

std::string WmiValueText(const TVariant& value, int32_t codePage) {
  std::string text =
      WideToAnsi(VariantArrayToText(value, 4, static_cast<uint32_t>(codePage), u" | "));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += "#13";
    } else if (c == '\n') {
      out += "#10";
    } else {
      out += c;
    }
  }
  return out;
}

int32_t WmiConnectFlags() {
  // This platform counts as a system version above 5.0.
  return 128;
}

TDateTime CimDateToDateTime(const std::string& text) {
  if (text.size() < 8) throw EOrvikError("invalid date");
  auto part = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
        throw EOrvikError("'" + text.substr(pos, len) + "' is not a valid integer value");
      }
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int year = part(0, 4), month = part(4, 2), day = part(6, 2);
  int hour = 0, minute = 0, second = 0;
  if (text.size() == 14) {
    hour = part(8, 2);
    minute = part(10, 2);
    second = part(12, 2);
  }
  TDateTime date = 0, time = 0;
  if (!TryEncodeDateTime(year, month, day, 0, 0, 0, 0, date)) {
    throw EOrvikError("Invalid argument to date encode");
  }
  // Hours, minutes and seconds are added to the date, so 24:00:00 is the next midnight.
  time = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  return date + time;
}

const std::string& GridCell(const std::vector<std::string>& values, int32_t cols, int32_t row,
                            int32_t col) {
  static const std::string empty;
  if (cols <= 0 || row < 0 || col < 0 || col >= cols) return empty;
  size_t index = static_cast<size_t>(row) * static_cast<size_t>(cols) + static_cast<size_t>(col);
  return index < values.size() ? values[index] : empty;
}

int32_t GridColumn(const std::vector<std::string>& names, const std::string& lowerName) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (LocaleLower(names[i]) == lowerName) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace orvik
