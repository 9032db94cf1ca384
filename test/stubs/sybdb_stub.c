/* A stand-in for FreeTDS's DB-Library client, loaded by the login tests in its place. It has
 * the entry points the client binds and answers each login as the scripts below say, calling
 * the installed error and message handlers the way the real library does. Counters show what
 * the client did: records and sessions still open, initialisations, time limits, the protocol
 * version of the last login.
 *
 * Scripts, by the values of the login:
 *   host "closed"             no connection: error 20009, dbopen answers NULL
 *   password other than "secret"  the server refuses: message 18456, error 20014, NULL
 *   database other than "monitor" dbuse fails with message 911 (after an informational one)
 *   a user or password of 64 bytes or more  dbsetlname fails
 * sybdb_stub_fail_init(1) makes dbinit fail.
 *
 * Built a second time with SYBDB_STUB_WITHOUT_DBUSE, which leaves dbuse out. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct StubLogin {
  char user[64];
  char password[64];
  char app[256];
  int version;
} StubLogin;

typedef struct StubProcess {
  char user[64];
} StubProcess;

typedef int (*ErrorHandler)(StubProcess*, int severity, int dberr, int oserr, char* dberrstr,
                            char* oserrstr);
typedef int (*MessageHandler)(StubProcess*, int msgno, int msgstate, int severity, char* msgtext,
                              char* srvname, char* procname, int line);

enum { kFail = 0, kSucceed = 1, kSetUser = 2, kSetPassword = 3, kSetApp = 5 };

static ErrorHandler gErrorHandler;
static MessageHandler gMessageHandler;
static int gFailInit;
static int gInitCalls;
static int gOpenCalls;
static int gLiveLogins;
static int gLiveProcesses;
static int gLoginTime;
static int gTime;
static char gLastApp[256];
static int gLastVersion;

static void RaiseError(StubProcess* proc, int severity, int dberr, int oserr, const char* text,
                       const char* ostext) {
  char dbText[256];
  char osText[256];
  snprintf(dbText, sizeof dbText, "%s", text);
  snprintf(osText, sizeof osText, "%s", ostext != NULL ? ostext : "");
  if (gErrorHandler != NULL)
    gErrorHandler(proc, severity, dberr, oserr, dbText, ostext ? osText : NULL);
}

static void SendMessage(StubProcess* proc, int msgno, int severity, const char* text) {
  char msgText[256];
  char server[] = "STUBSRV";
  char procName[] = "";
  snprintf(msgText, sizeof msgText, "%s", text);
  if (gMessageHandler != NULL)
    gMessageHandler(proc, msgno, 1, severity, msgText, server, procName, 1);
}

int dbinit(void) {
  ++gInitCalls;
  return gFailInit ? kFail : kSucceed;
}

StubLogin* dblogin(void) {
  StubLogin* login = calloc(1, sizeof *login);
  if (login != NULL) ++gLiveLogins;
  return login;
}

int dbsetlname(StubLogin* login, const char* value, int which) {
  char* target = NULL;
  size_t size = 0;
  if (login == NULL || value == NULL) return kFail;
  switch (which) {
    case kSetUser:
      target = login->user;
      size = sizeof login->user;
      break;
    case kSetPassword:
      target = login->password;
      size = sizeof login->password;
      break;
    case kSetApp:
      target = login->app;
      size = sizeof login->app;
      break;
    default:
      return kFail;
  }
  if (strlen(value) >= size) return kFail;
  strcpy(target, value);
  return kSucceed;
}

int dbsetlversion(StubLogin* login, unsigned char version) {
  if (login == NULL) return kFail;
  login->version = version;
  return kSucceed;
}

void dbloginfree(StubLogin* login) {
  if (login == NULL) return;
  free(login);
  --gLiveLogins;
}

int dbsetlogintime(int seconds) {
  gLoginTime = seconds;
  return kSucceed;
}

int dbsettime(int seconds) {
  gTime = seconds;
  return kSucceed;
}

StubProcess* dbopen(StubLogin* login, const char* server) {
  StubProcess* proc;
  char text[128];
  ++gOpenCalls;
  if (login == NULL || server == NULL) return NULL;
  snprintf(gLastApp, sizeof gLastApp, "%s", login->app);
  gLastVersion = login->version;
  if (strcmp(server, "closed") == 0) {
    RaiseError(NULL, 9, 20009, 111, "Unable to connect: server is unavailable or does not exist",
               "Connection refused");
    return NULL;
  }
  if (strcmp(login->password, "secret") != 0) {
    snprintf(text, sizeof text, "Login failed for user '%s'.", login->user);
    SendMessage(NULL, 18456, 14, text);
    RaiseError(NULL, 2, 20014, 0, "Login incorrect.", NULL);
    return NULL;
  }
  proc = calloc(1, sizeof *proc);
  if (proc == NULL) return NULL;
  snprintf(proc->user, sizeof proc->user, "%s", login->user);
  ++gLiveProcesses;
  return proc;
}

#ifndef SYBDB_STUB_WITHOUT_DBUSE
int dbuse(StubProcess* proc, const char* name) {
  char text[160];
  if (proc == NULL || name == NULL) return kFail;
  SendMessage(proc, 5703, 10, "Changed language setting to us_english.");
  if (strcmp(name, "monitor") == 0) return kSucceed;
  snprintf(text, sizeof text, "Database '%s' does not exist.", name);
  SendMessage(proc, 911, 16, text);
  return kFail;
}
#endif

void dbclose(StubProcess* proc) {
  if (proc == NULL) return;
  free(proc);
  --gLiveProcesses;
}

int dbdead(StubProcess* proc) { return proc == NULL; }

/* No socket behind a stub session. */
int dbiordesc(StubProcess* proc) {
  (void)proc;
  return -1;
}

ErrorHandler dberrhandle(ErrorHandler handler) {
  ErrorHandler old = gErrorHandler;
  gErrorHandler = handler;
  return old;
}

MessageHandler dbmsghandle(MessageHandler handler) {
  MessageHandler old = gMessageHandler;
  gMessageHandler = handler;
  return old;
}

/* Controls and counters for the tests. */
void sybdb_stub_fail_init(int fail) { gFailInit = fail; }

int sybdb_stub_counter(const char* name) {
  if (strcmp(name, "init") == 0) return gInitCalls;
  if (strcmp(name, "opens") == 0) return gOpenCalls;
  if (strcmp(name, "logins") == 0) return gLiveLogins;
  if (strcmp(name, "processes") == 0) return gLiveProcesses;
  if (strcmp(name, "logintime") == 0) return gLoginTime;
  if (strcmp(name, "time") == 0) return gTime;
  if (strcmp(name, "version") == 0) return gLastVersion;
  return -1;
}

const char* sybdb_stub_last_app(void) { return gLastApp; }
