// The end of the agents' processes.
#pragma once

namespace orvik::platform {

// Flushes the C streams, removes the process's temporary folder when it is empty, and ends the
// process with code at once, without the destructors of static objects or the handlers
// registered with atexit: threads that are still running own what they use, and the libraries'
// static objects must not go away under them. In builds with
// the leak checker its check runs first, since _Exit skips the one it runs at exit; threads
// still running count as roots, so what they hold is not reported. A leak ends the process
// there with the checker's report and exit code.
[[noreturn]] void EndProcess(int code);

}  // namespace orvik::platform
