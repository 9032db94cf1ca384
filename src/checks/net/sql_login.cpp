#include "checks/net/sql_login.h"

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <exception>

#include "checks/net/target_host.h"
#include "common/exceptions.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/req_params.h"

namespace orvik {

namespace {

constexpr const char* kNotAllowed = "600\noperation is not allowed";
constexpr const char* kWrongParameter = "501\nWrong parameter";

}  // namespace

bool ParseSqlLoginRequest(const std::string& params, TSqlLoginRequest& request) {
  request.Host = GetLineN(params, 1, true);
  request.Database = GetLineN(params, 2, true);
  request.Login = GetLineN(params, 3, true);
  request.Password = GetLineN(params, 4, true);
  int32_t unused = 0;
  return !request.Host.empty() && StrToIntStrict(GetLineN(params, 5, true), request.Port) &&
         StrToIntStrict(GetLineN(params, 6, true), request.Protocol) &&
         StrToIntStrict(GetLineN(params, 7, true), unused);
}

int64_t TimedSqlLogin(const TSqlLoginFunc& login, const TSqlLoginRequest& request, bool serialised,
                      int& status, std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  status = slsRefused;
  error.clear();
  {
    std::unique_lock<std::mutex> guard(DbLoginLock(), std::defer_lock);
    if (serialised) guard.lock();
    try {
      std::string refused;
      if (login(request, refused)) {
        status = slsLoggedIn;
      } else {
        error = refused;
      }
    } catch (const std::exception& e) {
      status = slsException;
      error = e.what();
    }
  }
  const std::chrono::duration<double, std::milli> taken = std::chrono::steady_clock::now() - start;
  return static_cast<int64_t>(std::llround(taken.count()));
}

void FinishSqlLoginReply(std::string& reply, int status, const std::string& error,
                         int64_t milliseconds, const std::string& host, TTestHostRec& hostRec) {
  reply = "200\n" + std::to_string(status) + "\n" + EscapeCRLF(error) + "\n" +
          std::to_string(milliseconds);
  hostRec.Fhost = host;
  hostRec.NewIP = ResolveTargetHost(hostRec.Fhost);
  hostRec.hostOk = status == slsLoggedIn;
}

void RunSqlLoginTest(std::string& reply, const std::string& params, TTestHostRec& host,
                     const char* enableKey, bool serialised, const TSqlLoginFunc& login) {
  if (!HandlerFlagOn(false, enableKey)) {
    reply = kNotAllowed;
    return;
  }
  TSqlLoginRequest request;
  if (!ParseSqlLoginRequest(params, request)) {
    reply = kWrongParameter;
    return;
  }
  int status = slsRefused;
  std::string error;
  const int64_t ms = TimedSqlLogin(login, request, serialised, status, error);
  FinishSqlLoginReply(reply, status, error, ms, request.Host, host);
}

TSqlClientLibrary::TSqlClientLibrary(std::vector<std::string> names, TBind bind)
    : FNames(std::move(names)), FBind(std::move(bind)) {}

void TSqlClientLibrary::Load() {
  std::lock_guard<std::mutex> g(FLock);
  if (FLoaded) return;
  for (const auto& name : FNames) {
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) continue;
    if (FBind(library)) {
      // Kept open until the process ends: a worker may still be inside the library at exit.
      FLoaded = true;
      return;
    }
    ::dlclose(library);
  }
  std::string text = FNames.empty() ? std::string() : FNames.front();
  for (size_t i = 1; i < FNames.size(); ++i) text += " (" + FNames[i] + ")";
  throw EOrvikError("Dynamic library " + text + " not found");
}

void TSqlClientLibrary::SetNames(std::vector<std::string> names) {
  std::lock_guard<std::mutex> g(FLock);
  FNames = std::move(names);
}

}  // namespace orvik
