#include "platform/win32_errors.h"

namespace orvik::platform {

std::optional<std::string> Win32ErrorText(uint32_t code) {
  switch (code) {
    case ERROR_NOT_SUPPORTED:
      return "The request is not supported.";
    case ERROR_BAD_NETPATH:
      return "The network path was not found.";
    case ERROR_BAD_NET_NAME:
      return "The network name cannot be found.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_DIRECTORY:
      return "The directory name is invalid.";
    case ERROR_INVALID_SERVICE_CONTROL:
      return "The requested control is not valid for this service.";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "The service has not been started.";
    case ERROR_NO_NET_OR_BAD_PATH:
      return "The network path was either typed incorrectly, does not exist, or the network "
             "provider is not currently available. Please try retyping the path or contact your "
             "network administrator.";
    case ERROR_SESSION_CREDENTIAL_CONFLICT:
      return "Multiple connections to a server or shared resource by the same user, using more "
             "than one user name, are not allowed. Disconnect all previous connections to the "
             "server or shared resource and try again.";
    case ERROR_PRIVILEGE_NOT_HELD:
      return "A required privilege is not held by the client.";
    case ERROR_LOGON_FAILURE:
      return "The user name or password is incorrect.";
    case RPC_S_SERVER_UNAVAILABLE:
      return "The RPC server is unavailable.";
    default:
      return std::nullopt;
  }
}

}  // namespace orvik::platform
