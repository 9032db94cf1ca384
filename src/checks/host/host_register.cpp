#include "checks/host/host_register.h"

#include "checks/host/host_config.h"
#include "checks/host/folder_compare.h"
#include "checks/host/file_count.h"
#include "checks/host/disk_space.h"
#include "checks/host/file_checks.h"
#include "checks/host/shares.h"
#include "checks/host/text_log_check.h"
#include "checks/net/ftp_files.h"
#include "checks/wmi/wmi_inventory.h"
#include "common/text.h"
#include "core/handlers.h"
#include "core/req_params.h"

namespace orvik {

void RegisterHostPlatformHandlers() {
  InstallHostPlatform();
  SetConnectShareHandler(ConnectShare);
  SetRegistryKeyProbe(HostRegistryKeyExists);
  RegisterTestHandler(TestCodeByName("TEST-Reg"), HandleReg);
  RegisterTestHandler(TestCodeByName("TEST-DiskSpace2"), HandleDiskSpace2);
  RegisterTestHandler(TestCodeByName("TEST-UNC"), HandleUNC);
  RegisterTestHandler(TestCodeByName("TEST-FolderSize"), HandleFolderSize);
  RegisterTestHandler(TestCodeByName("TEST-CountFiles"), HandleCountFiles);
  RegisterListHandler("GetDriveList", HandleGetDriveList);
  RegisterListHandler("GetFilesList", HandleGetFilesList);
}

void RegisterHostFileHandlers() {
  RegisterTestHandler(TestCodeByName("TEST-FileExists"), HandleFileExists);
  SetRunFtpTest(RunFtpTest);
  RegisterTestHandler(TestCodeByName("TEST-FileHash"), HandleFileHash);
  RegisterTestHandler(TestCodeByName("TEST-FileCompare"), HandleFileCompare);
  RegisterTestHandler(TestCodeByName("TEST-CompFolders"), HandleCompFolders);
  // The text-log entry of the core takes and gives UTF-16 text; the handler works on the
  // request's ANSI text (the hex texts of "TEST-TextLog3" are ASCII and pass unchanged).
  RegisterTextLogHandler([](const std::u16string& params, TTestHostRec& host, bool v3) {
    std::string reply;
    HandleTextLog(reply, WideToAnsi(params), host, v3);
    return AnsiToWide(reply);
  });
}

}  // namespace orvik
