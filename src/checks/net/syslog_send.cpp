#include "checks/net/syslog_send.h"

#include <unistd.h>

#include <cstdio>

#include "checks/net/net_util.h"
#include "common/dates.h"
#include "common/name_resolution.h"
#include "core/service_mode.h"

namespace orvik {

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string ProgramFileName() {
  std::string path = ProgramPath();
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SyslogTimestamp(double dateTime) {
  int y = 0, mo = 1, d = 1, h = 0, mi = 0, s = 0, ms = 0;
  if (!DecodeDateTime(dateTime, y, mo, d, h, mi, s, ms)) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[mo - 1], d, h, mi, s);
  return text;
}

TSyslogSend::TSyslogSend()
    : Tag(ProgramFileName() + "[" + std::to_string(static_cast<long>(getpid())) + "]") {}

std::string TSyslogSend::BuildMessage(double localTime) const {
  return "<" + std::to_string(Facility * 8 + Severity) + ">" + SyslogTimestamp(localTime) + " " +
         IPToStr(GetLocalIP()) + " " + Tag + ": " + LogMessage;
}

bool TSyslogSend::SendMessage() {
  LastError.clear();
  const std::string datagram = BuildMessage(NowLocal());
  TUdpExchange x;
  x.Host = SyslogHost;
  x.Port = SyslogPort;
  x.TimeoutMs = 1000;
  x.Send = datagram.data();
  x.SendLen = static_cast<int>(datagram.size());
  return UdpExchange(x, LastError) > 0;
}

bool SendSyslogMessage(const std::string& host, uint16_t port, uint8_t facility,
                       TSyslogSeverity severity, const std::string& message,
                       std::string& errorText) {
  TSyslogSend sender;
  sender.SyslogHost = host;
  sender.SyslogPort = port;
  sender.Facility = facility;
  sender.Severity = severity;
  sender.LogMessage = message;
  bool ok = sender.SendMessage();
  errorText = sender.LastError;
  return ok;
}

}  // namespace orvik
