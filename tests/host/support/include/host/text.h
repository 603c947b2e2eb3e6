#pragma once
// Controls of the text formatter's host stand-ins, for host tests only.

// What "%pK" under kptr_restrict 1 is told about the current task's
// credentials: 0 denied, 1 allowed.
void host_set_kptr_access(int access);
// Fills the pointer-hash key (normally done once at boot).
void fill_ptr_key(const void *random_bytes);
