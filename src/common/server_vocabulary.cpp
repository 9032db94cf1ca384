#include "common/server_vocabulary.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>

#include "common/dates.h"
#include "common/exceptions.h"
#include "common/text.h"
#include "platform/registry.h"

namespace orvik {

const std::array<std::string_view, 16> StatusNames = {
    "Not tested",
    "Host is alive",
    "No answer",
    "Unknown",
    "Unknown host",
    "Checking..",
    "Searching in DNS..",
    "Ok",
    "Bad",
    "Disabled",
    "Bad contents",
    "Wait for Master",
    "Out of schedule",
    "Paused",
    "Warning",
    "Normal",
};

const std::array<std::string_view, 16> StatusNamesLower = {
    "not tested",
    "host is alive",
    "no answer",
    "unknown",
    "unknown host",
    "checking..",
    "searching in dns..",
    "ok",
    "bad",
    "disabled",
    "bad contents",
    "wait for master",
    "out of schedule",
    "paused",
    "warning",
    "normal",
};

const std::array<std::string_view, kTestKindCount> TestKindNames = {
    "Ping",              // 0
    "TCP",               // 1
    "URL request",       // 2
    "Drive free space",  // 3
    "Folder/file size",  // 4
    "Folder/file availability",
    "External test",        // 6
    "SSH",                  // 7
    "File Integrity",       // 8
    "Oracle server",        // 9
    "UNC resource",         // 10
    "Interbase server",     // 11
    "MS SQL server",        // 12
    "MySQL server",         // 13
    "Postgre SQL server",   // 14
    "Sybase SQL server",    // 15
    "Process",              // 16
    "Service",              // 17
    "SNMP",                 // 18
    "NT Events log",        // 19
    "CPU usage",            // 20
    "Compare files",        // 21
    "ODBC Query",           // 22
    "SMTP",                 // 23
    "POP3",                 // 24
    "IMAP",                 // 25
    "DNS",                  // 26
    "LDAP",                 // 27
    "Trace",                // 28
    "Count Files",          // 29
    "RAS",                  // 30
    "Performance Counter",  // 31
    "Script",               // 32
    "UDP",                  // 33
    "NTP/SNTP",             // 34
    "Radius",               // 35
    "HTTP",                 // 36
    "Text Log",             // 37
    "Shell Script",         // 38
    "Temp. Monitor",        // 39
    "Traffic Monitor",      // 40
    "SNMP Trap",            // 41
    "WMI",                  // 42
    "Mail Relay",           // 43
    "DICOM",                // 44
    "Dominant Process",     // 45
    "DHCP",                 // 46
    "VR Monitor",           // 47
    "SOAP",                 // 48
    "E-Mail",               // 49
    "Certificate",          // 50
    "Domain",               // 51
    "Registry",             // 52
    "SNMP Table",           // 53
    "Memory",               // 54
    "VMhost status",        // 55
    "VMhost CPU usage",     // 56
    "VMhost memory",        // 57
    "VMhost free space",    // 58
    "VM status",            // 59
    "VM CPU usage",         // 60
    "VM memory",            // 61
    "VM free space",        // 62
    "OPC",                  // 63
    "HDD SMART",            // 64
    "Interface Status",     // 65
    "HP Health",            // 66
    "HP Temp",              // 67
    "HP Fans",              // 68
    "HP Power",             // 69
    "HP Disks",             // 70
    "NetApp Health",        // 71
    "NetApp Temp",          // 72
    "NetApp RAID",          // 73
    "Cisco Health",         // 74
    "Cisco Temp",           // 75
    "Cisco Fans",           // 76
    "Cisco Power",          // 77
    "Juniper Health",       // 78
    "Juniper Temp",         // 79
    "Juniper Fans",         // 80
    "UPS Health",           // 81
    "UPS Load",             // 82
    "UPS Charge",           // 83
    "UPS Input Voltage",    // 84
    "UPS Output Voltage",   // 85
    "UPS Temperature",      // 86
    "UPS Remaining Time",   // 87
    "Apache",               // 88
    "NGINX",                // 89
    "Tomcat",               // 90
    "IIS",                  // 91
    "Synology Health",      // 92
    "Synology Temp",        // 93
    "Synology Disk Load",   // 94
    "QNAP Health",          // 95
    "QNAP Temp",            // 96
    "QNAP Fans",            // 97
    "BIG-IP Health",        // 98
    "BIG-IP Temp",          // 99
    "BIG-IP Stats",         // 100
    "Netscaler Temp",       // 101
    "Netscaler Stats",      // 102
    "WebDav free space",    // 103
    "SIP ping",             // 104
    "Antivirus status",     // 105
    "Last OS update",       // 106
    "RMCP Ping",            // 107
    "IPMI Health",          // 108
    "IPMI Temp",            // 109
    "IPMI Fans",            // 110
    "IPMI Voltage",         // 111
    "IPMI Current",         // 112
    "IPMI Descrete",        // 113 (spelled so)
    "DHCP Pool",            // 114
};

const std::array<std::string_view, 8> IMAPFilterNames = {
    "All messages", "RECENT", "ANSWERED", "UNANSWERED", "FLAGGED", "UNFLAGGED", "SEEN", "UNSEEN",
};

namespace {

int Digit(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]) - '0'; }

std::mt19937& Generator() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}
std::mutex& GeneratorMutex() {
  static std::mutex m;
  return m;
}

std::string& DataFolderStorage() {
  static std::string folder;
  return folder;
}

}  // namespace

TDateTime StampToDateTime(std::string_view stamp) {
  if (stamp.size() < 8) throw EOrvikError("invalid date");
  const int day = Digit(stamp, 0) * 10 + Digit(stamp, 1);
  const int month = Digit(stamp, 2) * 10 + Digit(stamp, 3);
  const int year =
      Digit(stamp, 4) * 1000 + Digit(stamp, 5) * 100 + Digit(stamp, 6) * 10 + Digit(stamp, 7);
  TDateTime result = 0;
  // The date alone first, so that a bad date and a bad time of day are told apart.
  if (!TryEncodeDateTime(year, month, day, 0, 0, 0, 0, result)) {
    throw EOrvikError("Invalid argument to date encode");
  }
  if (stamp.size() == 14) {
    const int hour = Digit(stamp, 8) * 10 + Digit(stamp, 9);
    const int minute = Digit(stamp, 10) * 10 + Digit(stamp, 11);
    const int second = Digit(stamp, 12) * 10 + Digit(stamp, 13);
    if (!TryEncodeDateTime(year, month, day, hour, minute, second, 0, result)) {
      throw EOrvikError("Invalid argument to time encode");
    }
  }
  return result;
}

uint32_t TestKindFlag(int32_t code) {
  switch (code) {
    case 2:
    case 36:
    case 48:
    case 103:
      return kRoleWeb;
    case 26:
      return kRoleDns;
    case 27:
      return kRoleLdap;
    case 34:
      return kRoleNtp;
    case 35:
      return kRoleRadius;
    case 46:
      return kRoleDhcp;
    case 23:
    case 24:
    case 25:
    case 43:
    case 49:
      return kRoleMail;
    case 18:
    case 40:
    case 53:
    case 65:
    case 199:
      return kRoleSnmpDevice;
    case 16:
    case 17:
    case 19:
    case 20:
    case 31:
    case 52:
      return kRoleWindowsHost;
    case 3:
    case 42:
    case 45:
      return kRoleDriveWmi;
    case 63:
      return kRoleOpc;
    case 7:
      return kRoleSsh;
    case 10:
      return kRoleUnc;
    case 47:
      return kRoleVireonMonitor;
    case 104:
      return kRoleSip;
    default:
      break;
  }
  if ((code >= 71 && code <= 80) || (code >= 92 && code <= 102)) return kRoleSnmpDevice;
  if (code >= 81 && code <= 87) return kRoleUps;
  return 0;
}

uint32_t ToSslEnabledProtocols(uint32_t protocols) {
  uint32_t result = 0;
  if (protocols & kSslProtoSsl2) result |= 0xC;
  if (protocols & kSslProtoSsl3) result |= 0x30;
  if (protocols & kSslProtoTls10) result |= 0xC0;
  if (protocols & kSslProtoTls11) result |= 0x300;
  if (protocols & kSslProtoTls12) result |= 0xC00;
  if (protocols & kSslProtoTls13) result |= 0x3000;
  return result;
}

uint32_t GetHeapAllocated() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<uint32_t>(info.uordblks + info.hblkhd);
}

std::string RandomDigits(int count) {
  std::string digits;
  if (count <= 0) return digits;
  digits.reserve(static_cast<size_t>(count));
  std::lock_guard<std::mutex> lock(GeneratorMutex());
  std::uniform_int_distribution<int> dist(0, 9);
  for (int i = 0; i < count; ++i) digits.push_back(static_cast<char>('0' + dist(Generator())));
  return digits;
}

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return "./";
  path.resize(static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

const std::string& DataFolder() { return DataFolderStorage(); }

void InitDataFolders() { InitDataFolders(ExecutableFolder()); }

void InitDataFolders(const std::string& fallback) {
  std::string folder;
  try {
    using platform::THKey;
    std::optional<std::string> value = platform::RegReadString(
        THKey::LocalMachine, "\\Software\\Zt-Pellor\\Vireon", "DataFilesPath");
    if (!value) {
      value = platform::RegReadString(
          THKey::LocalMachine, "\\Software\\Wow6432Node\\Zt-Pellor\\Vireon", "DataFilesPath");
    }
    if (value) folder = TrimText(*value);
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  } catch (...) {
    folder.clear();  // a failing registry read falls back to the program's folder
  }
  DataFolderStorage() = folder.empty() ? fallback : folder;
}

}  // namespace orvik
