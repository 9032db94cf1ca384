#include "common/dates.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "common/text.h"

namespace orvik {

namespace {

constexpr double kMsPerDay = 86400000.0;
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 25569;
// Beyond these the date-time lies outside the years 1..9999.
constexpr double kMinDateTime = -693594.0;
constexpr double kMaxDateTime = 2958466.0;

constexpr std::string_view kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// A date-time as a plain count of days (the time of day adds forward also before 1899-12-30).
double ToLinear(TDateTime t) {
  double d = std::trunc(t);
  return d + std::fabs(t - d);
}

TDateTime FromLinear(double linear) {
  double d = std::floor(linear);
  double frac = linear - d;
  return d >= 0 ? d + frac : d - frac;
}

bool InRange(TDateTime t) { return std::isfinite(t) && t > kMinDateTime && t < kMaxDateTime; }

// Decimal integer with optional leading blanks and sign, as the platform's integer conversion
// reads it. Nothing may follow the digits.
bool TryStrToInt(std::string_view text, int& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > int64_t{std::numeric_limits<int>::max()} + 1) return false;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return false;
  value = static_cast<int>(v);
  return true;
}

// Like TryStrToInt, also requiring value >= 0.
bool TryNonNegative(std::string_view text, int& value) {
  return TryStrToInt(text, value) && value >= 0;
}

// Substring by 1-based position and length that tolerates positions beyond the end.
std::string_view Copy(std::string_view s, size_t pos1, size_t count) {
  if (pos1 < 1 || pos1 > s.size()) return {};
  return s.substr(pos1 - 1, count);
}

// Every "  " replaced by " " in one left-to-right pass, so three blanks leave two.
std::string CollapseDoubleBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') ++i;
  }
  return out;
}

// "hh" and "mm" of a numeric zone ("+hhmm", "hhmm", "+hh:mm", "hh:mm") at the given
// positions; minutes east of UTC.
bool ZoneDigitsOffset(std::string_view zone, size_t minutePos, int& offset) {
  bool sign = !zone.empty() && (zone[0] == '+' || zone[0] == '-');
  size_t start = sign ? 2 : 1;
  int h = 0, m = 0;
  if (!TryNonNegative(Copy(zone, start, 2), h)) return false;
  if (!TryNonNegative(Copy(zone, start + minutePos, 2), m)) return false;
  offset = h * 60 + m;
  if (!zone.empty() && zone[0] == '-') offset = -offset;
  return true;
}

}  // namespace

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  double date = static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDays);
  double time = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / kMsPerDay;
  result = date >= 0 ? date + time : date - time;
  return true;
}

bool DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec) {
  if (!InRange(value)) return false;
  double d = std::trunc(value);
  int64_t total = static_cast<int64_t>(d) * 86400000 +
                  static_cast<int64_t>(std::llround(std::fabs(value - d) * kMsPerDay));
  int64_t days = total / 86400000;
  int64_t ms = total % 86400000;
  if (ms < 0) {
    ms += 86400000;
    --days;
  }
  CivilFromDays(days - kUnixEpochDays, year, month, day);
  if (year < 1 || year > 9999) return false;
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
  return true;
}

TDateTime NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  long offset = 0;
  if (localtime_r(&ts.tv_sec, &local) != nullptr) offset = local.tm_gmtoff;
  double linear = (static_cast<double>(ts.tv_sec) + offset + ts.tv_nsec / 1e9) / 86400.0 +
                  static_cast<double>(kUnixEpochDays);
  return FromLinear(linear);
}

int32_t DateTimeToSeconds(TDateTime span) {
  if (std::isnan(span)) return 0;
  double d = std::trunc(span);
  if (d > 1e7) return std::numeric_limits<int32_t>::max();
  if (d < -1e7) return std::numeric_limits<int32_t>::min();
  int64_t msOfDay = std::llround(std::fabs(span - d) * kMsPerDay);
  int64_t seconds = static_cast<int64_t>(d) * 86400 + msOfDay / 1000;
  if (seconds > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (seconds < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(seconds);
}

int MonthFromName(std::string_view name) {
  if (name.size() != 3) return -1;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
  for (int i = 0; i < 12; ++i) {
    if (upper(name[0]) == upper(kMonthNames[i][0]) && upper(name[1]) == upper(kMonthNames[i][1]) &&
        upper(name[2]) == upper(kMonthNames[i][2]))
      return i + 1;
  }
  return -1;
}

TDateTime UtcToLocal(TDateTime t) {
  if (!InRange(t)) return t;
  double linear = ToLinear(t);
  // The offset in force at that instant, so a winter date converted in summer gets the
  // winter offset.
  // Rounded to the millisecond first: the instant of a change must not read as just before it.
  int64_t ms = std::llround((linear - kUnixEpochDays) * kMsPerDay);
  time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return t;
  return FromLinear(linear + static_cast<double>(local.tm_gmtoff) / 86400.0);
}

std::string ShortDateText(TDateTime t) {
  int y, m, d, h, n, s, ms;
  if (!DecodeDateTime(t, y, m, d, h, n, s, ms)) return "Invalid date";
  return std::to_string(m) + "/" + std::to_string(d) + "/" + std::to_string(y);
}

std::string DateToDayMonYear(TDateTime t) {
  int y, m, d, h, n, s, ms;
  if (!DecodeDateTime(t, y, m, d, h, n, s, ms)) return {};
  return std::to_string(d) + "-" + std::string(kMonthNames[m - 1]) + "-" + std::to_string(y);
}

TDateTime ParseRfc822Date(std::string_view text) {
  if (text.empty()) return 0;
  std::string s(text);
  // A short trailing comment such as "(UTC)".
  if (s.back() == ')') {
    size_t open = s.rfind('(');
    if (open != std::string::npos && open + 5 >= s.size()) s.erase(open);
  }
  // "1-Sep-2023" reads as three fields; a zone "-0500" at the end keeps its sign.
  for (size_t i = 0; i + 6 < s.size(); ++i) {
    if (s[i] == '-') s[i] = ' ';
  }
  s = CollapseDoubleBlanks(s);

  int day = 0;
  std::string first = ExtractField(s, 1, ' ');
  if (!TryStrToInt(first, day)) {
    // A day name such as "Fri," in front.
    std::string_view rest = Copy(s, first.size() + 2, 255);
    s = TrimText(rest);
  }
  int month = MonthFromName(ExtractField(s, 2, ' '));
  int year = 0;
  if (!TryStrToInt(ExtractField(s, 1, ' '), day) || day < 1 || month < 1 ||
      !TryNonNegative(ExtractField(s, 3, ' '), year))
    return 0;
  if (year < 100) year += 2000;

  std::string time = ExtractField(s, 4, ' ');
  if (time.size() == 7 && time[1] == ':') time.insert(0, "0");
  int hour = 0, minute = 0, second = 0;
  if (!TryNonNegative(Copy(time, 1, 2), hour) || !TryNonNegative(Copy(time, 4, 2), minute) ||
      !TryNonNegative(Copy(time, 7, 2), second))
    return 0;

  std::string zone = ExtractField(s, 5, ' ');
  if (zone.size() != 4 && zone.size() != 5) {
    std::string_view mid = Copy(zone, 2, 2);
    if (zone != "GMT" && zone != "UT" && mid != "ST" && mid != "DT") return 0;
  }
  struct NamedZone {
    std::string_view name;
    int offset;
  };
  static constexpr NamedZone kZones[] = {{"GMT", 0},    {"UT", 0},     {"EST", -300}, {"EDT", -240},
                                         {"CST", -360}, {"CDT", -300}, {"MST", -420}, {"MDT", -360},
                                         {"PST", -480}, {"PDT", -420}};
  int offset = 0;
  bool named = false;
  for (const NamedZone& z : kZones) {
    if (zone == z.name) {
      offset = z.offset;
      named = true;
      break;
    }
  }
  // A zone name outside the table has no known offset: the date cannot be placed in time.
  if (!named && !ZoneDigitsOffset(zone, 2, offset)) return 0;

  TDateTime dt = 0;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, 0, dt)) return 0;
  return UtcToLocal(FromLinear(ToLinear(dt) - offset / 1440.0));
}

TDateTime ParseIsoDate(std::string_view text) {
  if (text.empty()) return 0;
  size_t tPos = text.find('T');
  std::string_view date = text.substr(0, tPos);
  std::string_view time;
  if (tPos != std::string_view::npos) {
    time = text.substr(tPos + 1);
    time = time.substr(0, time.find('T'));
  }
  if (!date.empty() && date[0] == '-') date.remove_prefix(1);

  size_t dash1 = date.find('-');
  if (dash1 == std::string_view::npos) return 0;
  std::string_view yearText = date.substr(0, dash1);
  size_t dash2 = date.find('-', dash1 + 1);
  std::string_view monthText = date.substr(
      dash1 + 1, dash2 == std::string_view::npos ? std::string_view::npos : dash2 - dash1 - 1);
  std::string_view dayText = Copy(date, yearText.size() + 5, 2);
  std::string_view zone = Copy(date, yearText.size() + 7, std::string_view::npos);

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  if (!TryStrToInt(yearText, year) || !TryStrToInt(monthText, month) || !TryStrToInt(dayText, day))
    return 0;

  if (!time.empty()) {
    zone = {};
    if (!TryNonNegative(Copy(time, 1, 2), hour) || !TryNonNegative(Copy(time, 4, 2), minute) ||
        !TryNonNegative(Copy(time, 7, 2), second))
      return 0;
    if (time.size() > 8) {
      size_t dot = time.find('.');
      if (dot == 8) {
        std::string_view rest = time.substr(9);
        size_t z = rest.find('Z');
        if (z == std::string_view::npos) z = rest.find('+');
        if (z == std::string_view::npos) z = rest.find('-');
        if (z != std::string_view::npos) {
          int fraction = 0;
          if (!TryStrToInt(rest.substr(0, z), fraction)) return 0;
          zone = rest.substr(z);
          msec = 0;
        } else if (!TryNonNegative(rest, msec)) {
          return 0;
        }
      } else if (dot == std::string_view::npos) {
        zone = time.substr(8);
      }
    }
  }

  int offset = 0;
  if (zone.size() > 4 && zone != "Z" && zone != "z") {
    if (!ZoneDigitsOffset(zone, 3, offset)) return 0;
  }
  TDateTime dt = 0;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, msec, dt)) return 0;
  return UtcToLocal(FromLinear(ToLinear(dt) - offset / 1440.0));
}

TDateTime ParseListDate(std::string_view text, std::string_view order) {
  TDateTime dt = 0;
  if (text.find(' ') != std::string_view::npos) {
    int month = MonthFromName(ExtractWord(text, 1, ' '));
    if (month > 0) {
      int day = 0;
      if (!TryStrToInt(ExtractWord(text, 2, ' '), day)) return 0;
      std::string third = ExtractWord(text, 3, ' ');
      size_t colon = third.find(':');
      if (colon != std::string::npos) {
        // "Sep 01 14:05": the current year, or the year before when that lies ahead.
        int hour = 0, minute = 0;
        std::string_view after = std::string_view(third).substr(colon + 1);
        if (!TryStrToInt(std::string_view(third).substr(0, colon), hour) ||
            !TryStrToInt(after.substr(0, after.find(':')), minute))
          return 0;
        TDateTime now = NowLocal();
        int y, mo, d, h, n, s, ms;
        if (!DecodeDateTime(now, y, mo, d, h, n, s, ms)) return 0;
        if (!TryEncodeDateTime(y, month, day, hour, minute, 0, 0, dt)) return 0;
        if (dt > now && !TryEncodeDateTime(y - 1, month, day, hour, minute, 0, 0, dt)) return 0;
        return dt;
      }
      int year = 0;
      if (!TryStrToInt(third, year)) return 0;
      if (!TryEncodeDateTime(year, month, day, 0, 0, 0, 0, dt)) return 0;
      return dt;
    }

    // Numeric date with an optional 12-hour clock suffix.
    std::string suffix(text.substr(text.size() >= 2 ? text.size() - 2 : 0));
    for (char& c : suffix) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    bool pm = suffix == "pm";
    bool am = suffix == "am";
    std::string digits(text);
    for (char& c : digits) {
      if (c < '0' || c > '9') c = ' ';
    }
    int w[5] = {};
    for (int i = 0; i < 5; ++i) {
      if (!TryStrToInt(ExtractWord(digits, i + 1, ' '), w[i])) return 0;
    }
    int year, mon, day;
    if (order == "MDY") {
      mon = w[0], day = w[1], year = w[2];
    } else if (order == "DMY") {
      day = w[0], mon = w[1], year = w[2];
    } else if (order == "YMD") {
      year = w[0], mon = w[1], day = w[2];
    } else if (order == "YDM") {
      year = w[0], day = w[1], mon = w[2];
    } else {
      return 0;
    }
    if (year >= 0 && year < 60) {
      year += 2000;
    } else if (year >= 60 && year < 100) {
      year += 1900;
    }
    int hour = w[3];
    // 12 AM is midnight and 12 PM is noon.
    if ((am || pm) && hour == 12) hour = 0;
    if (pm) hour += 12;
    if (!TryEncodeDateTime(year, mon, day, hour, w[4], 0, 0, dt)) return 0;
    return dt;
  }

  if (text.size() != 14) return 0;
  int parts[6];
  static constexpr size_t kPos[6] = {0, 4, 6, 8, 10, 12};
  static constexpr size_t kLen[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    if (!TryStrToInt(text.substr(kPos[i], kLen[i]), parts[i])) return 0;
  }
  if (!TryEncodeDateTime(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], 0, dt))
    return 0;
  return dt;
}

}  // namespace orvik
