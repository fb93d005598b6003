/*
 * Gives the shared process state its values from before set-up.
 */
#include "base/process_state.h"

namespace qv {

std::string childOutputDevice = "/dev/tty9";
volatile sig_atomic_t installFinished = 0;
int lcdFd = -1;

}  // namespace qv
