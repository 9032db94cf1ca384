// Date and time helpers: the date texts the tests meet in other systems' data (mail date
// headers, ISO 8601 values, directory-listing dates), the 'D-Mon-YYYY' form of an IMAP search,
// spans in seconds and UTC to local time.
//
// A TDateTime is a double: days since 1899-12-30 00:00 with the time of day as the fraction.
// Before that day the whole days count backwards while the fraction still counts forward
// (-1.25 is 1899-12-29 06:00). All parsers return local date-times of this machine and 0 when
// the text cannot be read; none throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

using TDateTime = double;

// Builds a date-time from its parts; false for an impossible value (year outside 1..9999,
// month 13, 31 April, hour 24, 1000 milliseconds, ...).
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& result);

// Splits a date-time into its parts (milliseconds rounded). False when it lies outside the
// years 1..9999.
bool DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec);

// The machine's current local date-time.
TDateTime NowLocal();

// Whole days x 86400 + the seconds of the span's time of day; milliseconds are dropped.
// Spans beyond the 32-bit range give the nearest 32-bit value.
int32_t DateTimeToSeconds(TDateTime span);

// 1..12 for "Jan".."Dec" in any case, -1 for anything else.
int MonthFromName(std::string_view name);

// UTC date-time to local date-time, with the zone offset in force at that instant (summer or
// winter time of that date, not of today). Unchanged when the zone cannot be determined.
TDateTime UtcToLocal(TDateTime t);

// The agent's short date format: month/day/year without leading zeros ('9/1/2023').
std::string ShortDateText(TDateTime t);

// 'D-Mon-YYYY', e.g. '1-Sep-2023'.
std::string DateToDayMonYear(TDateTime t);

// An RFC 822 date such as 'Fri, 1 Sep 2023 14:05:00 +0200', as local time; 0 when unreadable.
TDateTime ParseRfc822Date(std::string_view text);

// An ISO 8601 value such as '2023-09-01T14:05:00.250Z', as local time; 0 when unreadable.
TDateTime ParseIsoDate(std::string_view text);

// A directory-listing date ('Sep 01 14:05', 'Sep 01 2021', '09/01/23 02:05PM', or the 14
// digits 'YYYYMMDDHHNNSS'); order is "MDY", "DMY", "YMD" or "YDM" for the numeric form.
// No zone is applied. 0 when unreadable.
TDateTime ParseListDate(std::string_view text, std::string_view order);

}  // namespace orvik
