// HP server management controllers (iLO) read over RIBCL: one HTTPS POST of a RIBCL request to
// "/ribcl" per check, whose XML reply is read with a small tag scanner of our own (no XML
// parser). The "TEST-ILO" test has five modes: 0 health at a glance, 1 temperatures, 2 fans,
// 3 power supplies and power readings, 4 storage.
//
// The scanner works on offsets into the reply and never copies or cuts the text it walks, so
// a large reply is read in one linear pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks/net/url_requests.h"
#include "core/handlers.h"

namespace orvik {

// Replies larger than this are not scanned: the check reports that it got no data.
inline constexpr size_t kIloReplyLimit = 16u << 20;
// "No reading" markers: temperatures, and fan speeds and power readings.
inline constexpr int32_t kIloNoTemp = -275;
inline constexpr int32_t kIloNoReading = -1;

// 0 healthy .. 5 worst, for a status word the controller reports (any letter case).
int IloStatusSeverity(std::string_view status);

// The RIBCL request of a mode (0..4); user and password are escaped for the XML attribute.
std::string IloRequestBody(int mode, std::string_view user, std::string_view password);
// Settings of the POST: the controller's self-signed certificate is accepted when it is the one
// pinned for the host and port (the login travels in the body), protocols from the
// sslProto_HPiLO setting.
void IloUrlFlags(const std::string& body, int32_t timeoutMs, TUrlFlagsRec& flags);

// "279 GiB", "1.5 TB", ... as whole mebibytes (rounded); 0 for an unknown unit or a text that
// is not a non-negative number. The number uses "." whatever the locale.
int64_t ParseCapacityText(std::string_view text);

// ---- Tag scanner. Every routine reads text from pos on and moves pos past what it read.

// The inner text of the first "<name>" ... "</name>" section; false when there is none.
bool IloSection(std::string_view text, std::string_view name, std::string_view& inner);
// The inner text of the next "<name>" ... "</name>" block; empty, with pos at the end, when no
// complete block remains.
std::string_view IloNextBlock(std::string_view text, size_t& pos, std::string_view name);
// The next "<" ... "/>" element without "<" and the terminator; empty at the end.
std::string_view IloNextElement(std::string_view text, size_t& pos);
// As IloNextElement, ended by the earlier of "/>" and ">" (so opening tags count too).
std::string_view IloNextTag(std::string_view text, size_t& pos);

struct TIloElement {
  std::string Name;   // up to the first blank
  std::string Value;  // the VALUE attribute's first token
  std::string Tail;   // after the last blank, without a final ">" and "/"
};
TIloElement IloParseElement(std::string_view element);
// The MESSAGE texts of the reply's RESPONSE elements other than "No error", joined by CR LF;
// true when there is any.
bool IloResponseError(std::string_view body, std::string& message);

// One line of a temperature sensor or a fan.
std::string FormatIloTemp(const std::string& status, int32_t reading, const std::string& unit,
                          int32_t limit, const std::string& label, const std::string& location);
std::string FormatIloFan(const std::string& status, const std::string& label,
                         const std::string& zone, int32_t speed, const std::string& unit);

// ---- The checks over a reply already fetched (false with error set when it holds no answer).

bool IloHealthScan(std::string_view body, bool ignoreLinkDown, std::string& all, std::string& worst,
                   std::string& error);
bool IloTemperaturesScan(std::string_view body, const std::string& filter, int32_t& reading,
                         std::string& selected, std::string& problems, std::string& error);
bool IloFansScan(std::string_view body, const std::string& filter, int32_t& speed,
                 std::string& selected, std::string& problems, std::string& error);
bool IloPowerScan(std::string_view body, const std::string& metric, bool& redundant,
                  int32_t& reading, std::string& summary, std::string& problems,
                  std::string& error);
bool IloStorageScan(std::string_view body, int64_t& logicalMiB, int64_t& physicalMiB,
                    std::string& problems, std::string& error);

// ---- The checks against a controller.

struct TIloTarget {
  std::string Host;  // name, IPv4 or [IPv6] address, optionally with ":port" (ValidHostText)
  std::string User, Password;
  int32_t Timeout = 5000;  // ms
};

bool IloHealth(const TIloTarget& target, bool ignoreLinkDown, std::string& all, std::string& worst,
               std::string& error);
bool IloTemperatures(const TIloTarget& target, const std::string& filter, int32_t& reading,
                     std::string& selected, std::string& problems, std::string& error);
bool IloFans(const TIloTarget& target, const std::string& filter, int32_t& speed,
             std::string& selected, std::string& problems, std::string& error);
bool IloPower(const TIloTarget& target, const std::string& metric, bool& redundant,
              int32_t& reading, std::string& summary, std::string& problems, std::string& error);
bool IloStorage(const TIloTarget& target, int64_t& logicalMiB, int64_t& physicalMiB,
                std::string& problems, std::string& error);

// "TEST-ILO": mode, host, user, password, time-out, option.
void HandleILO(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
