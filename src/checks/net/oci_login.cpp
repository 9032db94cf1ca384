#include "checks/net/oci_login.h"

#include <dlfcn.h>

#include <cstddef>
#include <mutex>

#include "core/handlers.h"
#include "core/request_text.h"

namespace orvik {

namespace {

// The part of the Oracle Call Interface the login uses, declared from its published reference:
// every handle is an opaque pointer, results are 32-bit signed numbers.
using sword = int32_t;
using sb4 = int32_t;
using ub4 = uint32_t;
using OraText = unsigned char;

constexpr sword OCI_SUCCESS = 0;
constexpr sword OCI_SUCCESS_WITH_INFO = 1;
constexpr sword OCI_NEED_DATA = 99;
constexpr sword OCI_NO_DATA = 100;
constexpr sword OCI_INVALID_HANDLE = -2;
constexpr sword OCI_STILL_EXECUTING = -3123;

constexpr ub4 OCI_THREADED = 1;
constexpr ub4 OCI_DEFAULT = 0;
constexpr ub4 OCI_CRED_RDBMS = 1;

constexpr ub4 OCI_HTYPE_ENV = 1;
constexpr ub4 OCI_HTYPE_ERROR = 2;
constexpr ub4 OCI_HTYPE_SVCCTX = 3;
constexpr ub4 OCI_HTYPE_SERVER = 8;
constexpr ub4 OCI_HTYPE_SESSION = 9;

constexpr ub4 OCI_ATTR_SERVER = 6;
constexpr ub4 OCI_ATTR_SESSION = 7;
constexpr ub4 OCI_ATTR_USERNAME = 22;
constexpr ub4 OCI_ATTR_PASSWORD = 23;

struct TOciApi {
  sword (*EnvCreate)(void** envhpp, ub4 mode, const void* ctxp, void* (*malocfp)(void*, size_t),
                     void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*),
                     size_t xtramemSz, void** usrmempp) = nullptr;
  sword (*HandleAlloc)(const void* parenth, void** hndlpp, ub4 type, size_t xtramemSz,
                       void** usrmempp) = nullptr;
  sword (*ServerAttach)(void* srvhp, void* errhp, const OraText* dblink, sb4 dblinkLen,
                        ub4 mode) = nullptr;
  sword (*AttrSet)(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                   void* errhp) = nullptr;
  sword (*SessionBegin)(void* svchp, void* errhp, void* usrhp, ub4 credt, ub4 mode) = nullptr;
  sword (*SessionEnd)(void* svchp, void* errhp, void* usrhp, ub4 mode) = nullptr;
  sword (*ServerDetach)(void* srvhp, void* errhp, ub4 mode) = nullptr;
  sword (*HandleFree)(void* hndlp, ub4 type) = nullptr;
  sword (*ErrorGet)(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                    ub4 bufsiz, ub4 type) = nullptr;
};

const std::vector<std::string> kOciNames = {"libclntsh.so"};

TOciApi gOci;

bool BindOci(void* library) {
  TOciApi api;
  if (!BindEntryPoint(library, "OCIEnvCreate", api.EnvCreate) ||
      !BindEntryPoint(library, "OCIHandleAlloc", api.HandleAlloc) ||
      !BindEntryPoint(library, "OCIServerAttach", api.ServerAttach) ||
      !BindEntryPoint(library, "OCIAttrSet", api.AttrSet) ||
      !BindEntryPoint(library, "OCISessionBegin", api.SessionBegin) ||
      !BindEntryPoint(library, "OCISessionEnd", api.SessionEnd) ||
      !BindEntryPoint(library, "OCIServerDetach", api.ServerDetach) ||
      !BindEntryPoint(library, "OCIHandleFree", api.HandleFree) ||
      !BindEntryPoint(library, "OCIErrorGet", api.ErrorGet)) {
    return false;
  }
  gOci = api;
  return true;
}

TSqlClientLibrary& OciLibrary() {
  static auto* library = new TSqlClientLibrary(kOciNames, BindOci);
  return *library;
}

// The names the library is looked for under, for the text of a failed load.
std::mutex gNamesLock;
std::vector<std::string> gNames = kOciNames;

std::string NamesText() {
  std::lock_guard<std::mutex> g(gNamesLock);
  std::string text = gNames.empty() ? std::string() : gNames.front();
  for (size_t i = 1; i < gNames.size(); ++i) text += " (" + gNames[i] + ")";
  return text;
}

// The one environment of the process, created in threaded mode at the first Open and shared by
// every session. It is never freed: a worker may still use it while the process ends.
std::mutex gEnvLock;
void* gEnv = nullptr;

void* SharedEnvironment() {
  std::lock_guard<std::mutex> g(gEnvLock);
  if (gEnv == nullptr) {
    void* env = nullptr;
    const sword result =
        gOci.EnvCreate(&env, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    if (result != OCI_SUCCESS && result != OCI_SUCCESS_WITH_INFO) return nullptr;
    gEnv = env;
  }
  return gEnv;
}

ub4 ByteLength(const std::string& text) { return static_cast<ub4>(text.size()); }

}  // namespace

TOracleDB::TOracleDB() {
  try {
    OciLibrary().Load();
  } catch (const EOrvikError&) {
    throw EOrvikError("Cannot load " + NamesText());
  }
}

TOracleDB::~TOracleDB() { Close(); }

int32_t TOracleDB::TestError(int32_t result, bool allocation) {
  switch (result) {
    case OCI_SUCCESS:
    case OCI_SUCCESS_WITH_INFO:
      return result;
    case OCI_NEED_DATA:
      throw EOracleError("Oracle error: OCI need data");
    case OCI_NO_DATA:
      throw EOracleError("Oracle error: OCI no data");
    case OCI_STILL_EXECUTING:
      throw EOracleError("Oracle error: OCI still execute");
    case OCI_INVALID_HANDLE:
      throw EOracleError("Oracle error: OCI invalid handle");
    default:
      break;
  }
  const bool fromEnvironment = allocation || dberrhp == nullptr;
  void* source = fromEnvironment ? FEnv : dberrhp;
  const ub4 sourceType = fromEnvironment ? OCI_HTYPE_ENV : OCI_HTYPE_ERROR;
  sb4 code = 0;
  OraText text[512] = {};
  gOci.ErrorGet(source, 1, nullptr, &code, text, sizeof text - 1, sourceType);
  std::string message(reinterpret_cast<const char*>(text));
  // The client ends its texts with a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  throw EOracleError("Oracle error #" + std::to_string(code) + ": " + message);
}

void TOracleDB::AllocHandle(void** handle, uint32_t type) {
  TestError(gOci.HandleAlloc(FEnv, handle, type, 0, nullptr), true);
}

void TOracleDB::Open() {
  FEnv = SharedEnvironment();
  if (FEnv == nullptr) throw EOracleError("OCI initialization failed");
  AllocHandle(&mysrvhp, OCI_HTYPE_SERVER);
  AllocHandle(&dberrhp, OCI_HTYPE_ERROR);
  AllocHandle(&mysvchp, OCI_HTYPE_SVCCTX);
  TestError(gOci.ServerAttach(mysrvhp, dberrhp, reinterpret_cast<const OraText*>(DBServer.data()),
                              static_cast<sb4>(DBServer.size()), OCI_DEFAULT));
  FAttached = true;
  TestError(gOci.AttrSet(mysvchp, OCI_HTYPE_SVCCTX, mysrvhp, 0, OCI_ATTR_SERVER, dberrhp));
  AllocHandle(&myusrhp, OCI_HTYPE_SESSION);
  TestError(gOci.AttrSet(myusrhp, OCI_HTYPE_SESSION, DBLogin.data(), ByteLength(DBLogin),
                         OCI_ATTR_USERNAME, dberrhp));
  TestError(gOci.AttrSet(myusrhp, OCI_HTYPE_SESSION, DBPassword.data(), ByteLength(DBPassword),
                         OCI_ATTR_PASSWORD, dberrhp));
  TestError(gOci.SessionBegin(mysvchp, dberrhp, myusrhp, OCI_CRED_RDBMS, OCI_DEFAULT));
  FSessionBegun = true;
  TestError(gOci.AttrSet(mysvchp, OCI_HTYPE_SVCCTX, myusrhp, 0, OCI_ATTR_SESSION, dberrhp));
  FActive = true;
}

void TOracleDB::Close() {
  // Only what was begun is ended, and only an attached server detached.
  if (FSessionBegun) gOci.SessionEnd(mysvchp, dberrhp, myusrhp, OCI_DEFAULT);
  if (FAttached) gOci.ServerDetach(mysrvhp, dberrhp, OCI_DEFAULT);
  const struct {
    void** Handle;
    ub4 Type;
  } handles[] = {{&myusrhp, OCI_HTYPE_SESSION},
                 {&mysvchp, OCI_HTYPE_SVCCTX},
                 {&mysrvhp, OCI_HTYPE_SERVER},
                 {&dberrhp, OCI_HTYPE_ERROR}};
  for (const auto& h : handles) {
    if (*h.Handle != nullptr) gOci.HandleFree(*h.Handle, h.Type);
    *h.Handle = nullptr;
  }
  FActive = FAttached = FSessionBegun = false;
}

bool OracleLogin(const TSqlLoginRequest& request, std::string& error) {
  TOracleDB db;
  db.DBServer = request.Host;
  db.DBLogin = request.Login;
  db.DBPassword = request.Password;
  try {
    db.Open();
  } catch (const EOracleError& e) {
    error = e.what();
    return false;
  }
  return true;
}

void SetOracleLibraryNames(std::vector<std::string> names) {
  if (names.empty()) names = kOciNames;
  {
    std::lock_guard<std::mutex> g(gNamesLock);
    gNames = names;
  }
  OciLibrary().SetNames(std::move(names));
}

// Lines 1, 3 and 4: the connect identifier, the user and the password; line 2 is not used.
void HandleOracle(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!HandlerFlagOn(false, "Oracle")) {
    reply = "600\noperation is not allowed";
    return;
  }
  TSqlLoginRequest request;
  request.Host = GetLineN(params, 1, true);
  request.Login = GetLineN(params, 3, true);
  request.Password = GetLineN(params, 4, true);
  if (request.Host.empty()) {
    reply = "501\nWrong parameter";
    return;
  }
  int status = slsRefused;
  std::string error;
  const int64_t ms = TimedSqlLogin(OracleLogin, request, false, status, error);
  FinishSqlLoginReply(reply, status, error, ms, request.Host, host);
}

}  // namespace orvik
