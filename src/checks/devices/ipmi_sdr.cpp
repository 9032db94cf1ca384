#include "checks/devices/ipmi_sdr.h"

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

namespace orvik {

namespace {

const char* const kSensorTypes[] = {"reserved",
                                    "Temperature",
                                    "Voltage",
                                    "Current",
                                    "Fan",
                                    "Physical Security",
                                    "Platform Security",
                                    "Processor",
                                    "Power Supply",
                                    "Power Unit",
                                    "Cooling Device",
                                    "Other",
                                    "Memory",
                                    "Drive Slot / Bay",
                                    "POST Memory Resize",
                                    "System Firmwares",
                                    "Event Logging Disabled",
                                    "Watchdog1",
                                    "System Event",
                                    "Critical Interrupt",
                                    "Button",
                                    "Module / Board",
                                    "Microcontroller",
                                    "Add-in Card",
                                    "Chassis",
                                    "Chip Set",
                                    "Other FRU",
                                    "Cable / Interconnect",
                                    "Terminator",
                                    "System Boot Initiated",
                                    "Boot Error",
                                    "OS Boot",
                                    "OS Critical Stop",
                                    "Slot / Connector",
                                    "System ACPI Power State",
                                    "Watchdog2",
                                    "Platform Alert",
                                    "Entity Presence",
                                    "Monitor ASIC",
                                    "LAN",
                                    "Management Subsys Health",
                                    "Battery",
                                    "Session Audit",
                                    "Version Change",
                                    "FRU State"};

const char* const kUnits[] = {"",
                              "degrees C",
                              "degrees F",
                              "degrees K",
                              "Volts",
                              "Amps",
                              "Watts",
                              "Joules",
                              "Coulombs",
                              "VA",
                              "Nits",
                              "lumen",
                              "lux",
                              "Candela",
                              "kPa",
                              "PSI",
                              "Newton",
                              "CFM",
                              "RPM",
                              "Hz",
                              "microsecond",
                              "millisecond",
                              "second",
                              "minute",
                              "hour",
                              "day",
                              "week",
                              "mil",
                              "inches",
                              "feet",
                              "cu in",
                              "cu feet",
                              "mm",
                              "cm",
                              "m",
                              "cu cm",
                              "cu m",
                              "liters",
                              "fluid ounce",
                              "radians",
                              "steradians",
                              "revolutions",
                              "cycles",
                              "gravities",
                              "ounce",
                              "pound",
                              "ft-lb",
                              "oz-in",
                              "gauss",
                              "gilberts",
                              "henry",
                              "millihenry",
                              "farad",
                              "microfarad",
                              "ohms",
                              "siemens",
                              "mole",
                              "becquerel",
                              "PPM",
                              "reserved",
                              "Decibels",
                              "DbA",
                              "DbC",
                              "gray",
                              "sievert",
                              "color temp deg K",
                              "bit",
                              "kilobit",
                              "megabit",
                              "gigabit",
                              "byte",
                              "kilobyte",
                              "megabyte",
                              "gigabyte",
                              "word",
                              "dword",
                              "qword",
                              "line",
                              "hit",
                              "miss",
                              "retry",
                              "reset",
                              "overflow",
                              "underrun",
                              "collision",
                              "packets",
                              "messages",
                              "characters",
                              "error",
                              "correctable error",
                              "uncorrectable error",
                              "fatal error",
                              "grams"};

// A state text table: (bit number, text) pairs.
using TBitTexts = std::vector<std::pair<int, const char*>>;

TBitTexts Consecutive(int first, std::initializer_list<const char*> texts) {
  TBitTexts out;
  int bit = first;
  for (const char* t : texts) out.emplace_back(bit++, t);
  return out;
}

// ", "-joined texts of the set bits, without the leading ", ".
std::string JoinBits(const TBitTexts& table, uint16_t state) {
  std::string out;
  for (const auto& [bit, text] : table) {
    if (state & (1u << bit)) out += std::string(", ") + text;
  }
  return out.size() >= 2 ? out.substr(2) : out;
}

const TBitTexts& GenericTable(uint8_t readingType) {
  static const TBitTexts empty;
  static const TBitTexts t1 =
      Consecutive(0, {"LNC going low", "LNC going high", "LC  going low", "LC  going high",
                      "LNR going low", "LNR going high", "UNC going low", "UNC going high",
                      "UC  going low", "UC  going high", "UNR going low", "UNR going high"});
  static const TBitTexts t2 =
      Consecutive(0, {"transition to idle", "transition to active", "transition to busy"});
  static const TBitTexts t3 = Consecutive(0, {"state deasserted", "state asserted"});
  static const TBitTexts t4 =
      Consecutive(0, {"predictive failure deasserted", "predictive failure asserted"});
  static const TBitTexts t5 = Consecutive(0, {"Ok", "limit exceeded"});
  static const TBitTexts t6 = Consecutive(0, {"performance met", "performance lags"});
  static const TBitTexts t7 = Consecutive(0, {"Ok", "<warn", "<critical", "<dead", ">warn",
                                              ">critical", "dead", "Monitor", "Informational"});
  static const TBitTexts t8 = Consecutive(0, {"absent", "present"});
  static const TBitTexts t9 = Consecutive(0, {"disabled", "enabled"});
  static const TBitTexts t10 =
      Consecutive(0, {">to running", ">to in test", ">to power off", ">to online", ">to offline",
                      ">to off duty", ">to degraded", ">to power save", "install error"});
  static const TBitTexts t11 = Consecutive(
      0, {"fully redundant", "redundancy lost", "redundancy degraded",
          "non-redundant/sufficient (down)", "non-redundant/sufficient (up)",
          "non-redundant/insufficient", "redundancy degraded (down)", "redundancy degraded (up)"});
  static const TBitTexts t12 =
      Consecutive(0, {"D0 power state", "D1 power state", "D2 power state", "D3 power state"});
  static const TBitTexts* const tables[] = {&empty, &t1, &t2, &t3,  &t4,  &t5, &t6,
                                            &t7,    &t8, &t9, &t10, &t11, &t12};
  return readingType <= 12 ? *tables[readingType] : empty;
}

const TBitTexts& SpecificTable(uint8_t sensorType) {
  static const TBitTexts empty;
  static const TBitTexts t5 =
      Consecutive(0, {"General Chassis intrusion", "Drive Bay intrusion", "I/O Card area intrusion",
                      "Processor area intrusion", "System unplugged from LAN", "Unauthorized dock",
                      "FAN area intrusion"});
  static const TBitTexts t6 = Consecutive(
      0, {"Front Panel Lockout violation attempted", "Pre-boot password violation - user password",
          "Pre-boot password violation - setup password",
          "Pre-boot password violation - network boot password", "Pre-boot password violation",
          "Out-of-band access password violation"});
  static const TBitTexts t7 = [] {
    TBitTexts t =
        Consecutive(0, {"IERR", "Thermal Trip", "FRB1/BIST failure", "FRB2/Hang in POST failure",
                        "FRB3/Processor startup/init failure", "Configuration Error",
                        "SM BIOS Uncorrectable CPU-complex Error"});
    for (auto& p : Consecutive(
             8, {"Disabled", "Terminator detected", "Throttled",
                 "Machine Check Exception (Uncorrectable)", "Correctable Machine Check Error"})) {
      t.push_back(p);
    }
    return t;
  }();
  static const TBitTexts t8 = Consecutive(
      1, {"Failure detected", "Predictive failure", "Power Supply AC lost",
          "AC lost or out-of-range", "AC out-of-range, but present", "Config Error", "Inactive"});
  static const TBitTexts t9 = Consecutive(
      0, {"Power off/down", "Power cycle", "240VA power down", "Interlock power down", "AC lost",
          "Soft-power control failure", "Failure detected", "Predictive failure"});
  static const TBitTexts t12 = [] {
    TBitTexts t =
        Consecutive(0, {"Correctable ECC", "Uncorrectable ECC", "Parity", "Memory Scrub Failed",
                        "Memory Device Disabled", "Correctable ECC logging limit reached"});
    t.emplace_back(7, "Configuration Error");
    t.emplace_back(8, "Spare");
    t.emplace_back(9, "Throttled");
    return t;
  }();
  static const TBitTexts t13 = Consecutive(
      1, {"Drive Fault", "Predictive Failure", "Hot Spare", "Parity Check In Progress",
          "In Critical Array", "In Failed Array", "Rebuild In Progress", "Rebuild Aborted"});
  static const TBitTexts t15 =
      Consecutive(0, {"System Firmware Error", "System Firmware Hang", "System Firmware Progress"});
  static const TBitTexts t40 =
      Consecutive(0, {"Sensor access degraded or unavailable",
                      "Controller access degraded or unavailable", "Management controller off-line",
                      "Management controller unavailable", "Sensor failure", "FRU failure"});
  static const TBitTexts t41 = Consecutive(0, {"Low", "Failed"});
  switch (sensorType) {
    case 5:
      return t5;
    case 6:
      return t6;
    case 7:
      return t7;
    case 8:
      return t8;
    case 9:
      return t9;
    case 12:
      return t12;
    case 13:
      return t13;
    case 15:
      return t15;
    case 40:
      return t40;
    case 41:
      return t41;
    default:
      return empty;
  }
}

// Transition texts of reading type 0x0A for manufacturer 11.
const char* const kTransitions11[] = {
    "transition to Running",  "transition to In Test",  "transition to Power Off",
    "transition to On Line",  "transition to Off Line", "transition to Off Duty",
    "transition to Degraded", "transition to Power",    "Install Error"};

// A 10-bit or 4-bit two's-complement number.
int SignExtend(int value, int bits) {
  const int sign = 1 << (bits - 1);
  return (value & sign) ? value - (1 << bits) : value;
}

}  // namespace

double ConvertSensorReading(uint8_t raw, const uint8_t* r) {
  if (r[3] != 1) return raw;
  const int m = SignExtend(r[24] | ((r[25] & 0xC0) << 2), 10);
  const int b = SignExtend(r[26] | ((r[27] & 0xC0) << 2), 10);
  const int k1 = SignExtend(r[29] & 0x0F, 4);
  const int k2 = SignExtend(r[29] >> 4, 4);
  const double x = (r[20] >> 6) == 0 ? raw : static_cast<int8_t>(raw);
  // The powers of ten are single precision, the rest double.
  const float p1 = std::pow(10.0f, static_cast<float>(k1));
  const float p2 = std::pow(10.0f, static_cast<float>(k2));
  double v = (m * x + b * static_cast<double>(p1)) * static_cast<double>(p2);
  switch (r[23] & 0x7F) {
    // Logarithms and the root are left alone where they have no real value.
    case 1:
      if (v > 0) v = std::log(v);
      break;
    case 2:
      if (v > 0) v = std::log10(v);
      break;
    case 3:
      if (v > 0) v = std::log2(v);
      break;
    case 4:
      v = std::exp(v);
      break;
    case 5:
      v = std::pow(10.0, v);
      break;
    case 6:
      v = std::exp2(v);
      break;
    case 7:
      if (v != 0) v = 1.0 / v;
      break;
    case 8:
      v = v * v;
      break;
    case 9:
      v = v * v * v;
      break;
    case 10:
      if (v >= 0) v = std::sqrt(v);
      break;
    default:
      break;
  }
  return v;
}

std::string BcdPlusToText(int count, const std::string& text) {
  static const char kChars[] = "0123456789 -.:,_";
  if (count > static_cast<int>(text.size()) * 2) count = static_cast<int>(text.size()) * 2;
  std::string out;
  for (int k = 0; k < count; ++k) {
    const auto byte = static_cast<uint8_t>(text[static_cast<size_t>(k / 2)]);
    out += kChars[(k % 2 == 0) ? (byte & 0x0F) : (byte >> 4)];
  }
  return out;
}

std::string GenericEventText(uint32_t vendor, uint8_t sensorType, uint8_t readingType,
                             uint16_t state) {
  if (readingType == 3 && vendor == 674 && sensorType == 2) {
    return (state & 1) ? "OK" : "limit exceeded";
  }
  return JoinBits(GenericTable(readingType), state);
}

std::string SensorSpecificEventText(uint32_t vendor, uint8_t sensorType, uint8_t readingType,
                                    uint16_t state) {
  const TBitTexts& table = SpecificTable(sensorType);
  if (sensorType >= 1 && sensorType <= 4) {
    return GenericEventText(vendor, sensorType, readingType, state);
  }
  if (sensorType == 5 || sensorType == 6 || sensorType == 9) {
    return state == 0x8000 ? "Ok" : JoinBits(table, state);
  }
  if (sensorType == 7 || sensorType == 8) {
    std::string t = JoinBits(table, state);
    return t.empty() ? "Ok" : t;
  }
  if (readingType == 0x0A) {
    if (vendor != 11) return "";
    for (int bit = 0; bit <= 8; ++bit) {
      if (state & (1u << bit)) return kTransitions11[bit];
    }
    return "Unknown";
  }
  if (sensorType == 12) {
    if (state == 0x8000) return "Ok";
    std::string t = JoinBits(table, state);
    return t.empty() ? "Ok" : t;
  }
  if (sensorType == 13) {
    if (!(state & 1)) return "Not present";
    std::string t = JoinBits(table, state);
    return t.empty() ? "Ok" : t;
  }
  if (sensorType == 15 || sensorType == 40) {
    return state == 0x8000 ? "Ok" : JoinBits(table, state);
  }
  if (sensorType == 21 && vendor == 42) {
    if (state == 0) return "Not Available";
    return (state & 1) ? "Ok" : "Asserted";
  }
  if (sensorType == 41) {
    return (state == 0x8000 || state == 0x8004) ? "Ok" : JoinBits(table, state);
  }
  return "";
}

std::string SensorTypeName(int sensorType) {
  if (sensorType >= 0 && sensorType <= 44) return kSensorTypes[sensorType];
  return "unknown(" + std::to_string(sensorType) + ")";
}

std::string SensorUnitName(int unitCode) {
  return unitCode >= 1 && unitCode <= 92 ? kUnits[unitCode] : "";
}

std::string CompletionCodeText(uint8_t code) {
  static const std::pair<uint8_t, const char*> kTexts[] = {
      {0x00, "Ok"},
      {0xC0, "Node busy"},
      {0xC1, "Invalid command"},
      {0xC2, "Invalid command on LUN"},
      {0xC3, "Timeout"},
      {0xC4, "Out of space"},
      {0xC5, "Reservation cancelled or invalid"},
      {0xC6, "Request data truncated"},
      {0xC7, "Request data length invalid"},
      {0xC8, "Request data field length limit exceeded"},
      {0xC9, "Parameter out of range"},
      {0xCA, "Cannot return number of requested data bytes"},
      {0xCB, "Requested sensor, data, or record not found"},
      {0xCC, "Invalid data field in request"},
      {0xCD, "Command illegal for specified sensor or record type"},
      {0xCE, "Command response could not be provided"},
      {0xCF, "Cannot execute duplicated request"},
      {0xD0, "SDR Repository in update mode"},
      {0xD1, "Device firmeware in update mode"},
      {0xD2, "BMC initialization in progress"},
      {0xD3, "Destination unavailable"},
      {0xD4, "Insufficient privilege level"},
      {0xD5, "Command not supported in present state"},
      {0xD6, "Cannot execute command, command disabled"},
      {0xFF, "Unspecified error"}};
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return std::to_string(code);
}

std::string RmcpPlusStatusText(uint8_t code) {
  static const char* const kTexts[] = {"no errors",
                                       "insufficient resources for session",
                                       "invalid session ID",
                                       "invalid payload type",
                                       "invalid authentication algorithm",
                                       "invalid integrity algorithm",
                                       "no matching authentication algorithm",
                                       "no matching integrity payload",
                                       "inactive session ID",
                                       "invalid role",
                                       "unauthorized role requested",
                                       "insufficient resources for role",
                                       "invalid name length",
                                       "unauthorized name",
                                       "unauthorized GUID",
                                       "invalid integrity check value",
                                       "invalid confidentiality algorithm",
                                       "no matching cipher suite",
                                       "illegal parameter"};
  return code <= 18 ? kTexts[code] : std::to_string(code);
}

}  // namespace orvik
