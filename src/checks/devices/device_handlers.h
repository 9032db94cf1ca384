// Joins the SNMP device checks (Juniper, NetApp, QNAP, BIG-IP, NetScaler) to the handler tables.
#pragma once

namespace orvik {

void RegisterDeviceSnmpHandlers();
// Joins the device checks read over HTTP (network temperature sensor units).
void RegisterHttpDeviceHandlers();

}  // namespace orvik
