// Signal generation: placeholder until the sending paths land.
#include <ovrel/errno.h>
#include "signal_internal.h"
int kill_pid_info(int sig, kernel_siginfo *info, pid *pid) { return -ESRCH; }
