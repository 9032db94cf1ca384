#include "checks/devices/device_handlers.h"
#include "checks/devices/ilo.h"
#include "checks/devices/temp_monitor.h"
#include "core/handlers.h"

namespace orvik {

void RegisterHttpDeviceHandlers() {
  RegisterTestHandler(TestCodeByName("TEST-TempMon"), HandleTempMon);
  RegisterListHandler("GetTempProbes", HandleGetTempProbes);
  RegisterTestHandler(TestCodeByName("TEST-ILO"), HandleILO);
}

}  // namespace orvik
