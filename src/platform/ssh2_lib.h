// libssh2 bound at run time (see lib_binding.h): a source file that says
// "using namespace platform::ssh2_lib;" inside namespace orvik calls these as it would call the
// library, the header's macros (libssh2_channel_exec, ...) included, since they expand to calls
// of these names. The headers' types and constants are used as they are.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "platform/lib_binding.h"

#define ORVIK_SSH2_ENTRIES(X)              \
  X(libssh2_init)                          \
  X(libssh2_free)                          \
  X(libssh2_session_init_ex)               \
  X(libssh2_session_free)                  \
  X(libssh2_session_handshake)             \
  X(libssh2_session_disconnect_ex)         \
  X(libssh2_session_banner_set)            \
  X(libssh2_session_set_blocking)          \
  X(libssh2_session_callback_set)          \
  X(libssh2_session_set_timeout)           \
  X(libssh2_session_get_timeout)           \
  X(libssh2_session_block_directions)      \
  X(libssh2_session_last_error)            \
  X(libssh2_session_last_errno)            \
  X(libssh2_session_hostkey)               \
  X(libssh2_keepalive_config)              \
  X(libssh2_keepalive_send)                \
  X(libssh2_userauth_password_ex)          \
  X(libssh2_userauth_authenticated)        \
  X(libssh2_knownhost_init)                \
  X(libssh2_knownhost_free)                \
  X(libssh2_knownhost_readfile)            \
  X(libssh2_knownhost_writefile)           \
  X(libssh2_knownhost_checkp)              \
  X(libssh2_knownhost_addc)                \
  X(libssh2_knownhost_writeline)           \
  X(libssh2_knownhost_readline)            \
  X(libssh2_knownhost_get)                 \
  X(libssh2_channel_open_ex)               \
  X(libssh2_channel_process_startup)       \
  X(libssh2_channel_handle_extended_data2) \
  X(libssh2_channel_read_ex)               \
  X(libssh2_channel_eof)                   \
  X(libssh2_channel_close)                 \
  X(libssh2_channel_wait_closed)           \
  X(libssh2_channel_get_exit_status)       \
  X(libssh2_channel_get_exit_signal)       \
  X(libssh2_channel_free)                  \
  X(libssh2_sftp_init)                     \
  X(libssh2_sftp_shutdown)                 \
  X(libssh2_sftp_open_ex)                  \
  X(libssh2_sftp_readdir_ex)               \
  X(libssh2_sftp_close_handle)             \
  X(libssh2_sftp_stat_ex)

namespace orvik::platform {

TBoundLibrary& Ssh2Library();

namespace ssh2_lib {
ORVIK_BOUND_ENTRIES(ORVIK_SSH2_ENTRIES, Ssh2Library)
}  // namespace ssh2_lib

}  // namespace orvik::platform
