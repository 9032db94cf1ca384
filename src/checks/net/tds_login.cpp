#include "checks/net/tds_login.h"

#include <dlfcn.h>
#include <link.h>
#include <sybdb.h>
#include <sys/socket.h>

#include <atomic>

#include "common/exceptions.h"
#include "core/service_mode.h"

namespace orvik {

namespace {

const std::vector<std::string> kSybNames = {"libsybdb.so.5"};

struct TSybApi {
  decltype(&::dblogin) Login = nullptr;
  decltype(&::dbinit) Init = nullptr;
  decltype(&::dbopen) Open = nullptr;
  decltype(&::dbuse) Use = nullptr;
  decltype(&::dbloginfree) LoginFree = nullptr;
  decltype(&::dbclose) Close = nullptr;
  decltype(&::dbdead) Dead = nullptr;
  decltype(&::dberrhandle) ErrHandle = nullptr;
  decltype(&::dbmsghandle) MsgHandle = nullptr;
  decltype(&::dbsetlname) SetLName = nullptr;
  decltype(&::dbsetlogintime) SetLoginTime = nullptr;
  decltype(&::dbsettime) SetTime = nullptr;
  decltype(&::dbsetlversion) SetLVersion = nullptr;
  decltype(&::dbiordesc) IoRDesc = nullptr;
};

TSybApi gSyb;
std::atomic<int> gTimeLimit{kSqlConnectTimeoutSeconds};

// What the client reported during the current attempt of this thread: its own errors and the
// server's error messages. The handlers are process-wide, the text is not.
thread_local std::string tMessages;

void AddMessage(const char* text, const char* detail = nullptr) {
  if (text == nullptr || *text == '\0') return;
  if (!tMessages.empty()) tMessages += "; ";
  tMessages += text;
  if (detail != nullptr && *detail != '\0') tMessages += std::string(" (") + detail + ")";
}

// Every error cancels the call it happened in, so that the attempt ends. A time-out is the
// exception: cancelling it makes the client log out of a TDS 5.0 server and wait for the answer
// again and again while the server stays silent. So the connection is shut down instead and the
// client told to read on: it reads the end of the connection and gives up at once.
int ErrorHandler(DBPROCESS* dbproc, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  AddMessage(dberrstr, oserr != 0 ? oserrstr : nullptr);
  if (dberr == SYBETIME && dbproc != nullptr) {
    const int fd = gSyb.IoRDesc(dbproc);
    if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0) return INT_TIMEOUT;
  }
  return INT_CANCEL;
}

// Severities up to 10 are informational ("Changed database context to ...").
int MessageHandler(DBPROCESS*, DBINT, int, int severity, char* msgtext, char*, char*, int) {
  if (severity > 10) AddMessage(msgtext);
  return 0;
}

// The file name of a loaded library, for the texts that name it.
std::string LibraryName(void* library) {
  link_map* map = nullptr;
  if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    return kSybNames.front();
  }
  const std::string path = map->l_name;
  return path.substr(path.rfind('/') + 1);
}

// Binds the entry points and initialises the library. A library without one of them, or whose
// initialisation fails, is closed again and tried anew at the next login.
bool BindSybase(void* library) {
  TSybApi api;
  const bool complete = BindEntryPoint(library, "dblogin", api.Login) &&
                        BindEntryPoint(library, "dbinit", api.Init) &&
                        BindEntryPoint(library, "dbopen", api.Open) &&
                        BindEntryPoint(library, "dbuse", api.Use) &&
                        (BindEntryPoint(library, "dbfreelogin", api.LoginFree) ||
                         BindEntryPoint(library, "dbloginfree", api.LoginFree)) &&
                        BindEntryPoint(library, "dbclose", api.Close) &&
                        BindEntryPoint(library, "dbdead", api.Dead) &&
                        BindEntryPoint(library, "dberrhandle", api.ErrHandle) &&
                        BindEntryPoint(library, "dbmsghandle", api.MsgHandle) &&
                        BindEntryPoint(library, "dbsetlname", api.SetLName) &&
                        BindEntryPoint(library, "dbsetlogintime", api.SetLoginTime) &&
                        BindEntryPoint(library, "dbsettime", api.SetTime) &&
                        BindEntryPoint(library, "dbsetlversion", api.SetLVersion) &&
                        BindEntryPoint(library, "dbiordesc", api.IoRDesc);
  if (!complete) {
    const std::string name = LibraryName(library);
    ::dlclose(library);
    throw EOrvikError(name + " version mismatch");
  }
  if (api.Init() != SUCCEED) {
    ::dlclose(library);
    throw EOrvikError("DBInit error");
  }
  gSyb = api;
  gSyb.MsgHandle(MessageHandler);
  gSyb.ErrHandle(ErrorHandler);
  return true;
}

TSqlClientLibrary& SybLibrary() {
  static auto* library = new TSqlClientLibrary(kSybNames, BindSybase);
  return *library;
}

// The program's file name without its folder, which the login record carries as the
// application name.
const std::string& ProgramName() {
  static const std::string name = [] {
    const std::string full = ProgramPath();
    return full.empty() ? std::string("orvik") : full.substr(full.rfind('/') + 1);
  }();
  return name;
}

}  // namespace

TDirSybSqlConnect::~TDirSybSqlConnect() { Disconnect(); }

void TDirSybSqlConnect::Connect() {
  if (FActive) Disconnect();
  SybLibrary().Load();
  FError.clear();
  tMessages.clear();

  LOGINREC* login = gSyb.Login();
  if (login == nullptr) {
    FError = tMessages;
    return;
  }
  if (gSyb.SetLName(login, Login.c_str(), DBSETUSER) == FAIL ||
      gSyb.SetLName(login, Passwd.c_str(), DBSETPWD) == FAIL) {
    gSyb.LoginFree(login);
    FError = tMessages;
    return;
  }
  gSyb.SetLName(login, ProgramName().c_str(), DBSETAPP);
  if (Protocol != 0) gSyb.SetLVersion(login, static_cast<BYTE>(Protocol));
  // Both limits are the library's own settings; they are set for every login so that a
  // stalled server ends the login, or the switch to the database, within the limit.
  gSyb.SetLoginTime(gTimeLimit);
  gSyb.SetTime(gTimeLimit);
  FdbProc = gSyb.Open(login, HostName.c_str());
  gSyb.LoginFree(login);
  if (FdbProc == nullptr) {
    FError = "Server connection error";
    if (!tMessages.empty()) FError += ": " + tMessages;
    return;
  }
  // Without a database the session stays in the login's default one.
  if (!Database.empty() && gSyb.Use(FdbProc, Database.c_str()) != SUCCEED) {
    FError = tMessages;
    gSyb.Close(FdbProc);
    FdbProc = nullptr;
    return;
  }
  FActive = true;
}

void TDirSybSqlConnect::Disconnect() {
  if (FActive) {
    gSyb.Close(FdbProc);
    FdbProc = nullptr;
  }
  FActive = false;
}

namespace {

bool TdsLogin(int protocol, const TSqlLoginRequest& request, std::string& error) {
  TDirSybSqlConnect connection;
  connection.Protocol = protocol;
  connection.HostName = request.Host;
  connection.Login = request.Login;
  connection.Passwd = request.Password;
  connection.Database = request.Database;
  connection.Connect();
  if (!connection.Active()) error = connection.Error();
  return connection.Active();
}

}  // namespace

bool MsSqlLogin(const TSqlLoginRequest& request, std::string& error) {
  return TdsLogin(DBVERSION_74, request, error);
}

bool SybaseLogin(const TSqlLoginRequest& request, std::string& error) {
  return TdsLogin(DBVERSION_100, request, error);
}

void SetSybaseLibraryNames(std::vector<std::string> names) {
  SybLibrary().SetNames(names.empty() ? kSybNames : std::move(names));
}

void SetSybaseTimeLimit(int seconds) {
  gTimeLimit = seconds > 0 ? seconds : kSqlConnectTimeoutSeconds;
}

// The port line is not used: the host line names the server as the client's configuration
// knows it, or as host:port.
void HandleMsSQL(std::string& reply, const std::string& params, TTestHostRec& host) {
  RunSqlLoginTest(reply, params, host, "MSSQL", false, MsSqlLogin);
}

// The Sybase logins run one at a time.
void HandleSybase(std::string& reply, const std::string& params, TTestHostRec& host) {
  RunSqlLoginTest(reply, params, host, "Sybase", true, SybaseLogin);
}

}  // namespace orvik
