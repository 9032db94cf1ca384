#include "platform/winsock_errors.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace orvik::platform {

namespace {

struct ErrnoMap {
  int err;
  int wsa;
};

constexpr ErrnoMap kErrnoMap[] = {
    {EINTR, kWsaInterrupted},
    {EBADF, kWsaBadHandle},
    {EACCES, kWsaAccess},
    {EPERM, kWsaAccess},
    {EFAULT, kWsaFault},
    {EINVAL, kWsaInvalid},
    {EMFILE, kWsaTooManySockets},
    {ENFILE, kWsaTooManySockets},
    {EAGAIN, kWsaWouldBlock},
    {EINPROGRESS, kWsaInProgress},
    {EALREADY, kWsaAlready},
    {ENOTSOCK, kWsaNotSocket},
    {EDESTADDRREQ, kWsaDestAddrRequired},
    {EMSGSIZE, kWsaMsgSize},
    {EPROTOTYPE, kWsaProtoType},
    {ENOPROTOOPT, kWsaNoProtoOpt},
    {EPROTONOSUPPORT, kWsaProtoNoSupport},
    {ESOCKTNOSUPPORT, kWsaSockTypeNoSupport},
    {EOPNOTSUPP, kWsaOpNotSupported},
    {EPFNOSUPPORT, kWsaPfNoSupport},
    {EAFNOSUPPORT, kWsaAfNoSupport},
    {EADDRINUSE, kWsaAddrInUse},
    {EADDRNOTAVAIL, kWsaAddrNotAvail},
    {ENETDOWN, kWsaNetDown},
    {ENETUNREACH, kWsaNetUnreach},
    {ENETRESET, kWsaNetReset},
    {ECONNABORTED, kWsaConnAborted},
    {ECONNRESET, kWsaConnReset},
    {EPIPE, kWsaConnReset},
    {ENOBUFS, kWsaNoBufs},
    {ENOMEM, kWsaNoBufs},
    {EISCONN, kWsaIsConn},
    {ENOTCONN, kWsaNotConn},
    {ESHUTDOWN, kWsaShutdown},
    {ETIMEDOUT, kWsaTimedOut},
    {ECONNREFUSED, kWsaConnRefused},
    {ENAMETOOLONG, kWsaNameTooLong},
    {EHOSTDOWN, kWsaHostDown},
    {EHOSTUNREACH, kWsaHostUnreach},
};

struct TextMap {
  int code;
  const char* text;
};

constexpr TextMap kTexts[] = {
    {kWsaNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kWsaInterrupted, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {kWsaBadHandle, "The file handle supplied is not valid."},
    {kWsaAccess,
     "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {kWsaFault,
     "The system detected an invalid pointer address in attempting to use a pointer argument in "
     "a call."},
    {kWsaInvalid, "An invalid argument was supplied."},
    {kWsaTooManySockets, "Too many open sockets."},
    {kWsaWouldBlock, "A non-blocking socket operation could not be completed immediately."},
    {kWsaInProgress, "A blocking operation is currently executing."},
    {kWsaAlready,
     "An operation was attempted on a non-blocking socket that already had an operation in "
     "progress."},
    {kWsaNotSocket, "An operation was attempted on something that is not a socket."},
    {kWsaDestAddrRequired, "A required address was omitted from an operation on a socket."},
    {kWsaMsgSize,
     "A message sent on a datagram socket was larger than the internal message buffer or some "
     "other network limit, or the buffer used to receive a datagram into was smaller than the "
     "datagram itself."},
    {kWsaProtoType,
     "A protocol was specified in the socket function call that does not support the semantics "
     "of the socket type requested."},
    {kWsaNoProtoOpt,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or "
     "setsockopt call."},
    {kWsaProtoNoSupport,
     "The requested protocol has not been configured into the system, or no implementation for "
     "it exists."},
    {kWsaSockTypeNoSupport,
     "The support for the specified socket type does not exist in this address family."},
    {kWsaOpNotSupported,
     "The attempted operation is not supported for the type of object referenced."},
    {kWsaPfNoSupport,
     "The protocol family has not been configured into the system or no implementation for it "
     "exists."},
    {kWsaAfNoSupport, "An address incompatible with the requested protocol was used."},
    {kWsaAddrInUse,
     "Only one usage of each socket address (protocol/network address/port) is normally "
     "permitted."},
    {kWsaAddrNotAvail, "The requested address is not valid in its context."},
    {kWsaNetDown, "A socket operation encountered a dead network."},
    {kWsaNetUnreach, "A socket operation was attempted to an unreachable network."},
    {kWsaNetReset,
     "The connection has been broken due to keep-alive activity detecting a failure while the "
     "operation was in progress."},
    {kWsaConnAborted,
     "An established connection was aborted by the software in your host machine."},
    {kWsaConnReset, "An existing connection was forcibly closed by the remote host."},
    {kWsaNoBufs,
     "An operation on a socket could not be performed because the system lacked sufficient "
     "buffer space or because a queue was full."},
    {kWsaIsConn, "A connect request was made on an already connected socket."},
    {kWsaNotConn,
     "A request to send or receive data was disallowed because the socket is not connected and "
     "(when sending on a datagram socket using a sendto call) no address was supplied."},
    {kWsaShutdown,
     "A request to send or receive data was disallowed because the socket had already been shut "
     "down in that direction with a previous shutdown call."},
    {kWsaTimedOut,
     "A connection attempt failed because the connected party did not properly respond after a "
     "period of time, or established connection failed because connected host has failed to "
     "respond."},
    {kWsaConnRefused,
     "No connection could be made because the target machine actively refused it."},
    {kWsaNameTooLong, "A name component or a name was too long."},
    {kWsaHostDown, "A socket operation failed because the destination host was down."},
    {kWsaHostUnreach, "A socket operation was attempted to an unreachable host."},
    {kWsaSysNotReady,
     "WSAStartup cannot function at this time because the underlying system it uses to provide "
     "network services is currently unavailable."},
    {kWsaVerNotSupported, "The Windows Sockets version requested is not supported."},
    {kWsaNotInitialised, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {kWsaDisconnected,
     "Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful "
     "shutdown sequence."},
    {kWsaTypeNotFound, "The specified class was not found."},
    {kWsaHostNotFound, "No such host is known."},
    {kWsaTryAgain,
     "This is usually a temporary error during hostname resolution and means that the local "
     "server did not receive a response from an authoritative server."},
    {kWsaNoRecovery, "A non-recoverable error occurred during a database lookup."},
    {kWsaNoData, "The requested name is valid, but no data of the requested type was found."},
};

}  // namespace

int WinsockErrorFromErrno(int err) {
  if (err == 0) return 0;
  for (const auto& m : kErrnoMap) {
    if (m.err == err) return m.wsa;
  }
  return kUnmappedErrnoBase + err;
}

int WinsockErrorFromGai(int gaiResult) {
  switch (gaiResult) {
    case 0:
      return 0;
    case EAI_NONAME:
      return kWsaHostNotFound;
    case EAI_AGAIN:
      return kWsaTryAgain;
    case EAI_FAIL:
      return kWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return kWsaNoData;
#endif
    case EAI_FAMILY:
      return kWsaAfNoSupport;
    case EAI_SOCKTYPE:
      return kWsaSockTypeNoSupport;
    case EAI_SERVICE:
      return kWsaTypeNotFound;
    case EAI_MEMORY:
      return kWsaNotEnoughMemory;
    case EAI_BADFLAGS:
      return kWsaInvalid;
    case EAI_SYSTEM: {
      int wsa = WinsockErrorFromErrno(errno);
      return wsa != 0 ? wsa : kWsaNoRecovery;
    }
    default:
      return kWsaNoRecovery;
  }
}

std::string WinsockErrorText(int code) {
  for (const auto& t : kTexts) {
    if (t.code == code) return t.text;
  }
  if (code > kUnmappedErrnoBase && code < kUnmappedErrnoBase + 4096) {
    char buf[256];
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(code - kUnmappedErrnoBase, buf, sizeof buf);
    return text;
  }
  return "Cannot retrieve error description (error #" + std::to_string(code) + ")";
}

int LastWinsockError() { return WinsockErrorFromErrno(errno); }

}  // namespace orvik::platform
