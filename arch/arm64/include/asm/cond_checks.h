#pragma once
// Whether an instruction with a given Arm condition code (the 4-bit field of
// AArch32 conditional instructions and of B.cond) would execute, decided
// from a saved PSTATE's N, Z, C and V flags (bits 31..28).
#include <ovrel/types.h>

typedef bool (*pstate_check_t)(unsigned long pstate);

// Indexed by the condition code; 14 and 15 always answer true (callers that
// treat 15 as an unconditional encoding do so before consulting the table).
extern const pstate_check_t cond_check_table[16];
