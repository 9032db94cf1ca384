// Actions that send something over the network on the server's order: an SNMP set, an SNMP
// version 1 trap, an SQL statement through ODBC, a syslog message, raw bytes over TCP or UDP
// and a raw HTTP request; and the list queries the server's test editors ask for (datastores,
// IIS sites, ODBC sources, the interfaces of an SNMP device and their traffic counters).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvik {

void HandleActSNMPSet(std::string& reply, const std::string& params);
void HandleActSNMPTrap(std::string& reply, const std::string& params);
void HandleActSQLQuery(std::string& reply, const std::string& params);
void HandleActSyslog(std::string& reply, const std::string& params);
void HandleActTCPUDPsend(std::string& reply, const std::string& params);
void HandleActHTTPSend(std::string& reply, const std::string& params);

void HandleGetDataStores(std::string& reply, const std::string& params);
void HandleGetIISInstances(std::string& reply, const std::string& params);
void HandleGetODBCSources(std::string& reply, const std::string& params);
void HandleGetNetworkInterfaces(std::string& reply, const std::string& params);
void HandleGetInterfacesTraffic(std::string& reply, const std::string& params);

// The reply of the plain HTTP send to the first chunk of the server's answer: "200" when its
// first line is an HTTP status line with the code 200, else "301" quoting that line.
std::string PlainHttpSendReply(const std::string& answer);

// The datastore list of an ESXi host (host, user, password, time-out in ms, details): one
// datastore per entry. Until the ESXi readers are joined the default answers false with
// "not implemented".
using TDatastoreLister =
    std::function<bool(const std::string& host, const std::string& user,
                       const std::string& password, int timeoutMs, bool details,
                       std::vector<std::string>& list, std::string& errorText)>;
void SetDatastoreLister(TDatastoreLister lister);

// Joins the actions and list queries above to the handler tables.
void RegisterNetActionHandlers();

}  // namespace orvik
