#pragma once
// Process-wide state set up at start-up.
#include <csignal>
#include <string>

namespace qv {

// Where programs of the installed system write their output ("/dev/tty9",
// or "/dev/null" when there is no virtual terminal).
extern std::string childOutputDevice;
// Set once the flow has returned (or the network flow's post-installation
// steps are done); the SIGINT handler reads it.
extern volatile sig_atomic_t installFinished;
// The front-panel LCD, or -1.
extern int lcdFd;

}  // namespace qv
