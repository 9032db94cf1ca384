#include "checks/net/net_handlers.h"

#include "checks/net/dhcp_class.h"
#include "checks/net/dicom_echo.h"
#include "checks/net/dnslib.h"
#include "checks/net/radius_lib.h"
#include "checks/net/sntplib.h"
#include "checks/net/target_host.h"
#include "checks/net/trace_route.h"
#include "checks/net/ldap_check.h"
#include "checks/net/ping.h"
#include "checks/net/soap_check.h"
#include "checks/net/tcp_udp_checks.h"
#include "checks/net/url_check.h"
#include "checks/net/webdav_quota.h"
#include "core/handlers.h"

namespace orvik {

void RegisterNetHandlers() {
  RegisterTestHandler(0, HandlePing);
  RegisterTestHandler(1, HandleTCP);
  RegisterTestHandler(2, HandleURL2);  // also the service request "TEST-URL2"
  RegisterTestHandler(26, HandleDNS);
  RegisterTestHandler(27, HandleLDAP);
  RegisterTestHandler(28, HandleTrace);
  RegisterTestHandler(33, HandleUDP);
  RegisterTestHandler(34, HandleNTP);
  RegisterTestHandler(35, HandleRADIUS);
  RegisterTestHandler(44, HandleDICOM);
  RegisterTestHandler(46, HandleDHCP);
  RegisterTestHandler(48, HandleSOAP);  // also the service request "TEST-SOAP"
  RegisterTestHandler(63, HandleOPC);   // also the service request "TEST-OPC"
  RegisterTestHandler(103, [](std::string& reply, const std::string& params, TTestHostRec&) {
    reply = HandleWDavSpace(params);
  });
}

}  // namespace orvik
