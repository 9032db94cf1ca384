#include "checks/net/net_handlers.h"

#include "checks/net/dhcp_class.h"
#include "checks/net/dicom_echo.h"
#include "checks/net/dnslib.h"
#include "checks/net/radius_lib.h"
#include "checks/net/sntplib.h"
#include "checks/net/tools8.h"
#include "checks/net/tools_ldap.h"
#include "checks/net/tools_ping.h"
#include "checks/net/tools_tcp.h"
#include "core/handlers.h"

namespace orvik {

void RegisterNetHandlers() {
  RegisterTestHandler(0, HandlePing);
  RegisterTestHandler(1, HandleTCP);
  RegisterTestHandler(26, HandleDNS);
  RegisterTestHandler(27, HandleLDAP);
  RegisterTestHandler(28, HandleTrace);
  RegisterTestHandler(33, HandleUDP);
  RegisterTestHandler(34, HandleNTP);
  RegisterTestHandler(35, HandleRADIUS);
  RegisterTestHandler(44, HandleDICOM);
  RegisterTestHandler(46, HandleDHCP);
}

}  // namespace orvik
