#include "checks/net/fb_login.h"

#include <ibase.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/exceptions.h"
#include "common/text.h"

namespace orvik {

namespace {

const std::vector<std::string> kFbNames = {"libfbclient.so.2"};

struct TFbApi {
  decltype(&::isc_attach_database) AttachDatabase = nullptr;
  decltype(&::isc_detach_database) DetachDatabase = nullptr;
  decltype(&::fb_interpret) Interpret = nullptr;
};

TFbApi gFb;

TSqlClientLibrary& FbLibrary() {
  static auto* library = new TSqlClientLibrary(kFbNames, [](void* lib) {
    TFbApi api;
    if (!BindEntryPoint(lib, "isc_attach_database", api.AttachDatabase) ||
        !BindEntryPoint(lib, "isc_detach_database", api.DetachDatabase) ||
        !BindEntryPoint(lib, "fb_interpret", api.Interpret)) {
      return false;
    }
    gFb = api;
    return true;
  });
  return *library;
}

// The providers the client may use for an attachment: the network ones only. The embedded
// engine would open a local database file inside the agent's own process and accept any
// password there; through the loopback provider a plain path is logged in to by the local
// server, which checks the credentials.
constexpr const char* kProviders = "Providers=Remote,Loopback";

// Appends one item of the attachment's parameter block; its length travels in one byte.
void AddItem(std::string& dpb, char item, const std::string& value, const char* what) {
  if (value.size() > 255) {
    throw EOrvikError(std::string(what) + " is longer than 255 bytes");
  }
  dpb += item;
  dpb += static_cast<char>(value.size());
  dpb += value;
}

// The program's path as the attachment's process name, read once: valid UTF-8 (a malformed
// sequence becomes U+FFFD) and at most 255 bytes, the end kept, where the program's own name is.
const std::string& ProcessName() {
  static const std::string name = [] {
    std::error_code ec;
    std::string path =
        WideToUtf8(Utf8ToWide(std::filesystem::read_symlink("/proc/self/exe", ec).string()));
    if (path.size() > 255) {
      std::size_t from = path.size() - 255;
      while (from < path.size() && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
      path.erase(0, from);
    }
    return path;
  }();
  return name;
}

// The parameter block: every value under its own item with its own length, so that no value
// can add items of its own.
//
// The client library takes the block's strings and the process name it adds by itself (the
// program's path) to be in the process's character set, which is ASCII here (the agent sets no
// locale), and converts them to UTF-8 for the server: a non-ASCII letter in any of them, the
// folder the agent runs from included, failed every attachment with "Cannot transliterate
// character between character sets". The block says its strings are UTF-8 instead
// (isc_dpb_utf8_filename): the request's values are converted from the ANSI code page, as the
// client converts from the system's code page on Windows, and the process name is given here. A
// database path with such a letter still fails: the client reads it in the process's character
// set while it takes the connection string apart.
std::string BuildDpb(const TSqlLoginRequest& request) {
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  dpb += static_cast<char>(isc_dpb_utf8_filename);
  dpb += static_cast<char>(0);
  AddItem(dpb, isc_dpb_user_name, AnsiToUtf8(request.Login), "Login");
  AddItem(dpb, isc_dpb_password, AnsiToUtf8(request.Password), "Password");
  dpb += static_cast<char>(isc_dpb_connect_timeout);
  dpb += static_cast<char>(4);
  const uint32_t timeout = kSqlConnectTimeoutSeconds;
  for (int shift = 0; shift < 32; shift += 8) dpb += static_cast<char>((timeout >> shift) & 0xFF);
  AddItem(dpb, isc_dpb_process_name, ProcessName(), "Process name");
  AddItem(dpb, isc_dpb_config, kProviders, "Configuration");
  return dpb;
}

// Every message of a status vector, one line each.
std::string StatusText(const ISC_STATUS* status) {
  std::string text;
  char buffer[1024];
  const ISC_STATUS* next = status;
  for (int i = 0; i < 32 && gFb.Interpret(buffer, sizeof buffer, &next) > 0; ++i) {
    if (!text.empty()) text += '\n';
    text += buffer;
  }
  return text;
}

}  // namespace

std::string FirebirdDatabasePath(const TSqlLoginRequest& request) {
  switch (request.Protocol) {
    case 0:
      // Port 0 stands for "no port", as with the other database kinds: the client's default.
      if (request.Port == 3050 || request.Port == 0) return request.Host + ":" + request.Database;
      return request.Host + "/" + std::to_string(request.Port) + ":" + request.Database;
    case 1:
      return request.Host + "@" + request.Database;
    case 2:
      return "\\\\" + request.Host + "\\" + request.Database;
    default:
      return request.Database;
  }
}

bool FirebirdLogin(const TSqlLoginRequest& request, std::string& error) {
  FbLibrary().Load();
  const std::string dpb = BuildDpb(request);
  const std::string path = AnsiToUtf8(FirebirdDatabasePath(request));
  ISC_STATUS_ARRAY status = {};
  isc_db_handle db = 0;
  // Length 0: the path is read up to its terminating zero.
  if (gFb.AttachDatabase(status, 0, path.c_str(), &db, static_cast<short>(dpb.size()),
                         dpb.data()) != 0) {
    error = StatusText(status);
    return false;
  }
  ISC_STATUS_ARRAY detach = {};
  gFb.DetachDatabase(detach, &db);  // the login has been made; a failed detach changes nothing
  return true;
}

void SetFirebirdLibraryNames(std::vector<std::string> names) {
  FbLibrary().SetNames(names.empty() ? kFbNames : std::move(names));
}

void HandleIBSQL(std::string& reply, const std::string& params, TTestHostRec& host) {
  RunSqlLoginTest(reply, params, host, "Interbase", false, FirebirdLogin);
}

}  // namespace orvik
