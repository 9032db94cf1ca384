/* A stand-in for the Oracle client library, loaded by the login tests in its place. It has the
 * nine entry points the client binds, keeps the handles it hands out, and answers each login as
 * the scripts below say. Counters show what the client did: environments created (and whether
 * two creations overlapped), handles, attachments and sessions still open.
 *
 * Scripts, by the connect identifier:
 *   "closed"      the attach fails with ORA-12541
 *   "need-data", "no-data", "busy", "bad-handle"  the attach answers 99, 100, -3123 or -2
 *   "info"        the attach succeeds with information (1)
 *   "meet"        the attach waits (at most 10 s) until a second "meet" attach runs beside it,
 *                 and fails with ORA-12170 when none comes
 * and by the credentials: "scott" with "tiger" logs in, "expiring" with "tiger" logs in with
 * information, anything else fails with ORA-01017.
 * oci_stub_fail_env(1) makes the next environment creation fail; oci_stub_fail_alloc(type) the
 * next allocation of a handle of that type. */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int32_t sword;
typedef int32_t sb4;
typedef uint32_t ub4;
typedef unsigned char OraText;

enum {
  kSuccess = 0,
  kSuccessWithInfo = 1,
  kError = -1,
  kInvalidHandle = -2,
  kNeedData = 99,
  kNoData = 100,
  kStillExecuting = -3123
};
enum { kEnv = 1, kErrorHandle = 2, kSvcCtx = 3, kServer = 8, kSession = 9 };
enum { kAttrServer = 6, kAttrSession = 7, kAttrUserName = 22, kAttrPassword = 23 };

typedef struct Handle {
  ub4 type;
  struct Handle* env;
  /* error and environment handles: the last error */
  sb4 code;
  char text[256];
  /* server */
  int attached;
  /* service context */
  struct Handle* server;
  struct Handle* session;
  /* session */
  char user[64];
  char password[64];
  int begun;
} Handle;

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;
static int gEnvCreations;
static int gEnvCreatorsInside;
static int gEnvOverlaps;
static int gFailEnv;
static ub4 gFailAllocType;
static int gLiveHandles;
static int gLiveAttaches;
static int gLiveSessions;
static int gMeetArrived;

static void SetError(Handle* h, sb4 code, const char* text) {
  h->code = code;
  snprintf(h->text, sizeof h->text, "%s\n", text);
}

/* Waits on gChanged (gLock held) until cond() holds or ms milliseconds pass. */
static int WaitFor(int (*cond)(void), long ms) {
  struct timespec end;
  clock_gettime(CLOCK_REALTIME, &end);
  end.tv_sec += ms / 1000;
  end.tv_nsec += (ms % 1000) * 1000000L;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  while (!cond()) {
    if (pthread_cond_timedwait(&gChanged, &gLock, &end) == ETIMEDOUT) return cond();
  }
  return 1;
}

static int SecondCreatorInside(void) { return gEnvCreatorsInside >= 2; }
static int PartnerArrived(void) { return gMeetArrived >= 2; }

sword OCIEnvCreate(void** envhpp, ub4 mode, const void* ctxp, void* (*malocfp)(void*, size_t),
                   void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*),
                   size_t xtramemSz, void** usrmempp) {
  sword result = kSuccess;
  (void)ctxp, (void)malocfp, (void)ralocfp, (void)mfreefp, (void)xtramemSz, (void)usrmempp;
  pthread_mutex_lock(&gLock);
  /* A creation waits a little for a second one, so that creations that are not serialised
   * overlap every time rather than by chance. */
  ++gEnvCreatorsInside;
  pthread_cond_broadcast(&gChanged);
  if (WaitFor(SecondCreatorInside, 300)) gEnvOverlaps = 1;
  --gEnvCreatorsInside;
  if (gFailEnv || (mode & 1u) == 0) {
    gFailEnv = 0;
    result = kError;
  } else {
    Handle* env = calloc(1, sizeof *env);
    env->type = kEnv;
    *envhpp = env;
    ++gEnvCreations;
  }
  pthread_mutex_unlock(&gLock);
  return result;
}

sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t xtramemSz,
                     void** usrmempp) {
  Handle* env = (Handle*)parenth;
  sword result = kSuccess;
  (void)xtramemSz, (void)usrmempp;
  if (env == NULL || env->type != kEnv) return kInvalidHandle;
  pthread_mutex_lock(&gLock);
  if (gFailAllocType == type) {
    gFailAllocType = 0;
    SetError(env, 1019, "ORA-01019: unable to allocate memory in the user side");
    result = kError;
  } else {
    Handle* h = calloc(1, sizeof *h);
    h->type = type;
    h->env = env;
    *hndlpp = h;
    ++gLiveHandles;
  }
  pthread_mutex_unlock(&gLock);
  return result;
}

sword OCIServerAttach(void* srvhp, void* errhp, const OraText* dblink, sb4 dblinkLen, ub4 mode) {
  Handle* srv = srvhp;
  Handle* err = errhp;
  char name[128];
  sword result = kSuccess;
  (void)mode;
  if (srv == NULL || srv->type != kServer || err == NULL || err->type != kErrorHandle) {
    return kInvalidHandle;
  }
  if (dblinkLen < 0 || (size_t)dblinkLen >= sizeof name) return kInvalidHandle;
  memcpy(name, dblink, (size_t)dblinkLen);
  name[dblinkLen] = '\0';
  if (strcmp(name, "closed") == 0) {
    SetError(err, 12541, "ORA-12541: TNS:no listener");
    return kError;
  }
  if (strcmp(name, "need-data") == 0) return kNeedData;
  if (strcmp(name, "no-data") == 0) return kNoData;
  if (strcmp(name, "busy") == 0) return kStillExecuting;
  if (strcmp(name, "bad-handle") == 0) return kInvalidHandle;
  pthread_mutex_lock(&gLock);
  if (strcmp(name, "meet") == 0) {
    ++gMeetArrived;
    pthread_cond_broadcast(&gChanged);
    if (!WaitFor(PartnerArrived, 10000)) {
      SetError(err, 12170, "ORA-12170: TNS:Connect timeout occurred");
      result = kError;
    }
  }
  if (result != kError) {
    srv->attached = 1;
    ++gLiveAttaches;
    if (strcmp(name, "info") == 0) result = kSuccessWithInfo;
  }
  pthread_mutex_unlock(&gLock);
  return result;
}

sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                 void* errhp) {
  Handle* target = trgthndlp;
  (void)errhp;
  if (target == NULL || target->type != trghndltyp) return kInvalidHandle;
  if (trghndltyp == kSvcCtx && attrtype == kAttrServer) {
    target->server = attributep;
  } else if (trghndltyp == kSvcCtx && attrtype == kAttrSession) {
    target->session = attributep;
  } else if (trghndltyp == kSession && (attrtype == kAttrUserName || attrtype == kAttrPassword)) {
    char* field = attrtype == kAttrUserName ? target->user : target->password;
    if (size >= sizeof target->user) return kError;
    memcpy(field, attributep, size);
    field[size] = '\0';
  } else {
    return kError;
  }
  return kSuccess;
}

sword OCISessionBegin(void* svchp, void* errhp, void* usrhp, ub4 credt, ub4 mode) {
  Handle* svc = svchp;
  Handle* err = errhp;
  Handle* session = usrhp;
  (void)mode;
  if (svc == NULL || svc->type != kSvcCtx || err == NULL || err->type != kErrorHandle ||
      session == NULL || session->type != kSession) {
    return kInvalidHandle;
  }
  if (svc->server == NULL || !svc->server->attached) {
    SetError(err, 3114, "ORA-03114: not connected to ORACLE");
    return kError;
  }
  if (credt != 1 || strcmp(session->password, "tiger") != 0 ||
      (strcmp(session->user, "scott") != 0 && strcmp(session->user, "expiring") != 0)) {
    SetError(err, 1017, "ORA-01017: invalid username/password; logon denied");
    return kError;
  }
  pthread_mutex_lock(&gLock);
  session->begun = 1;
  ++gLiveSessions;
  pthread_mutex_unlock(&gLock);
  return strcmp(session->user, "expiring") == 0 ? kSuccessWithInfo : kSuccess;
}

sword OCISessionEnd(void* svchp, void* errhp, void* usrhp, ub4 mode) {
  Handle* session = usrhp;
  (void)svchp, (void)errhp, (void)mode;
  if (session == NULL || session->type != kSession) return kInvalidHandle;
  if (!session->begun) return kError;
  pthread_mutex_lock(&gLock);
  session->begun = 0;
  --gLiveSessions;
  pthread_mutex_unlock(&gLock);
  return kSuccess;
}

sword OCIServerDetach(void* srvhp, void* errhp, ub4 mode) {
  Handle* srv = srvhp;
  (void)errhp, (void)mode;
  if (srv == NULL || srv->type != kServer) return kInvalidHandle;
  if (!srv->attached) return kError;
  pthread_mutex_lock(&gLock);
  srv->attached = 0;
  --gLiveAttaches;
  pthread_mutex_unlock(&gLock);
  return kSuccess;
}

sword OCIHandleFree(void* hndlp, ub4 type) {
  Handle* h = hndlp;
  if (h == NULL || h->type != type) return kInvalidHandle;
  pthread_mutex_lock(&gLock);
  if (type != kEnv) --gLiveHandles;
  pthread_mutex_unlock(&gLock);
  free(h);
  return kSuccess;
}

sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                  ub4 bufsiz, ub4 type) {
  Handle* h = hndlp;
  (void)sqlstate;
  if (h == NULL || h->type != type || (type != kErrorHandle && type != kEnv)) {
    return kInvalidHandle;
  }
  if (recordno != 1 || h->code == 0) return kNoData;
  *errcodep = h->code;
  snprintf((char*)bufp, bufsiz, "%s", h->text);
  return kSuccess;
}

/* Controls and counters for the tests. */
void oci_stub_fail_env(int fail) {
  pthread_mutex_lock(&gLock);
  gFailEnv = fail;
  pthread_mutex_unlock(&gLock);
}

void oci_stub_fail_alloc(ub4 type) {
  pthread_mutex_lock(&gLock);
  gFailAllocType = type;
  pthread_mutex_unlock(&gLock);
}

int oci_stub_counter(const char* name) {
  int value = -1;
  pthread_mutex_lock(&gLock);
  if (strcmp(name, "environments") == 0) value = gEnvCreations;
  if (strcmp(name, "overlaps") == 0) value = gEnvOverlaps;
  if (strcmp(name, "handles") == 0) value = gLiveHandles;
  if (strcmp(name, "attaches") == 0) value = gLiveAttaches;
  if (strcmp(name, "sessions") == 0) value = gLiveSessions;
  pthread_mutex_unlock(&gLock);
  return value;
}
