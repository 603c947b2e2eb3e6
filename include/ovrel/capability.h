#pragma once
// Capabilities the kernel checks before privileged operations.
#define CAP_SYS_NICE 23
#define CAP_SYS_TIME 25
// declared ahead of their implementation (credentials)
#define CAP_SYS_ADMIN 21
#define CAP_SYS_RESOURCE 24
#define CAP_CHECKPOINT_RESTORE 40

// Whether the current task holds the capability.
bool capable(int cap);
