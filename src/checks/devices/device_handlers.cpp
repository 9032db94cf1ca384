#include "checks/devices/device_handlers.h"

#include "checks/devices/bigip.h"
#include "checks/devices/juniper.h"
#include "checks/devices/netapp.h"
#include "checks/devices/netscaler.h"
#include "checks/devices/qnap.h"
#include "core/handlers.h"

namespace orvik {

void RegisterDeviceSnmpHandlers() {
  RegisterTestHandler(TestCodeByName("TEST-NETAPP"), HandleNetApp);
  RegisterTestHandler(TestCodeByName("TEST_JUNIPER"), HandleJuniper);
  RegisterTestHandler(TestCodeByName("TEST-QNAP"), HandleQNAP);
  RegisterTestHandler(TestCodeByName("TEST-BigIP"), HandleBigIP);
  RegisterTestHandler(TestCodeByName("TEST-NScaler"), HandleNScaler);
}

}  // namespace orvik
