// Running processes, installed software, TCP connections and the system probe of a device over
// SNMP (HOST-RESOURCES software tables, MIB-II tcpConnTable, system group).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snmp/snmp_tool.h"

namespace orvik {

// Running processes whose name equals processName (case-sensitive); -1 on failure.
int32_t ProcessCount(const TSnmpToolRec& rec, int32_t rowLimit, const std::string& processName,
                     std::u16string& errorText, int32_t bulkSize);

// Names of the running processes, one a line; false also when no process was read.
bool ProcessList(const TSnmpToolRec& rec, int32_t rowLimit, std::vector<std::u16string>& list,
                 std::u16string& errorText, int32_t bulkSize);

// Installed software names (without " (KB" updates), each with TAB and its installation date
// where the device gives one. A failed date walk leaves the names alone and its error text.
bool SnmpInstalledSoftware(const TSnmpToolRec& rec, int32_t rowLimit,
                           std::vector<std::u16string>& list, std::u16string& errorText,
                           int32_t bulkSize);

// TCP connections as "local address/local port/remote address/remote port/state".
bool TcpConnections(const TSnmpToolRec& rec, int32_t rowLimit, std::vector<std::u16string>& list,
                    std::u16string& errorText, int32_t bulkSize);

// sysDescr.0 and sysUpTime.0 in one GetRequest on the caller's request object; the result is
// that of the sysDescr.0 read.
bool GetSysDescrUptime(TSNMPSend& snmp, int64_t& uptime, std::string& description,
                       std::u16string& errorText);

// Whether a device queried as v1 also answers v2c (with an uptime and a description). False
// without a request for any other version; the query's version is left as it was.
bool ProbeV2c(TSNMPSend& snmp);

// A connection table line "oid = state" as "local/port/remote/port/state"; false when the line
// is not one of tcpConnState's rows.
bool TcpConnectionLine(const std::string& line, std::string& out);

}  // namespace orvik
