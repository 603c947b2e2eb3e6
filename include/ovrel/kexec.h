#pragma once
// Loading and starting another kernel in place of this one.
#include <ovrel/types.h>

// Set while the reboot path is on its way into a kexec'd kernel.
extern bool kexec_in_progress;
