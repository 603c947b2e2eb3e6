#pragma once
// Capabilities the kernel checks before privileged operations.
#define CAP_SYS_NICE 23
#define CAP_SYS_TIME 25

// Whether the current task holds the capability.
bool capable(int cap);
