// The BSD syslog sender (RFC 3164 over UDP) that the syslog action uses.
#pragma once

#include <cstdint>
#include <string>

namespace orvik {

enum TSyslogSeverity : uint8_t {
  lsEmergency,
  lsAlert,
  lsCritical,
  lsError,
  lsWarning,
  lsNotice,
  lsInfo,
  lsDebug
};

// "Mmm dd hh:nn:ss" of a date-time, the day's leading zero written as a blank.
std::string SyslogTimestamp(double dateTime);

class TSyslogSend {
 public:
  TSyslogSend();

  // Sends "<PRI>timestamp address tag: message" once; true when the datagram went out.
  bool SendMessage();
  // The datagram SendMessage sends at the given local time.
  std::string BuildMessage(double localTime) const;

  std::string SyslogHost = "localhost";
  uint16_t SyslogPort = 514;
  uint8_t Facility = 16;
  TSyslogSeverity Severity = lsDebug;
  std::string Tag;  // program name and "[pid]"
  std::string LogMessage;
  std::string LastError;
};

bool SendSyslogMessage(const std::string& host, uint16_t port, uint8_t facility,
                       TSyslogSeverity severity, const std::string& message,
                       std::string& errorText);

}  // namespace orvik
