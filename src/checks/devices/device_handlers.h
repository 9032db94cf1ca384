// Joins the SNMP device checks (Juniper, NetApp, QNAP, BIG-IP, NetScaler) to the handler tables.
#pragma once

namespace orvik {

void RegisterDeviceSnmpHandlers();

}  // namespace orvik
