#include "checks/host/host_register.h"

#include "checks/host/host_config.h"
#include "checks/host/tools_count.h"
#include "checks/host/tools_disk.h"
#include "checks/host/tools_shares.h"
#include "core/handlers.h"
#include "core/req_params.h"

namespace orvik {

void RegisterHostPlatformHandlers() {
  InstallHostPlatform();
  SetConnectShareHandler(ConnectShare);
  RegisterTestHandler(TestCodeByName("TEST-Reg"), HandleReg);
  RegisterTestHandler(TestCodeByName("TEST-DiskSpace2"), HandleDiskSpace2);
  RegisterTestHandler(TestCodeByName("TEST-UNC"), HandleUNC);
  RegisterTestHandler(TestCodeByName("TEST-FolderSize"), HandleFolderSize);
  RegisterTestHandler(TestCodeByName("TEST-CountFiles"), HandleCountFiles);
  RegisterListHandler("GetDriveList", HandleGetDriveList);
  RegisterListHandler("GetFilesList", HandleGetFilesList);
}

}  // namespace orvik
