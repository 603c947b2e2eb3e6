#pragma once
// Changing kernel text at run time: single instructions without stopping
// the other CPUs (where the architecture allows concurrent modification),
// several at once with every other CPU held.
#include <ovrel/types.h>

// Reads the instruction at addr into *insnp; 0 or a negative error.
int aarch64_insn_read(void *addr, u32 *insnp);
// Writes one instruction; no cache maintenance.
int aarch64_insn_write(void *addr, u32 insn);
// Writes one instruction and makes it visible to instruction fetch; -22 for
// an address that is not 4-byte aligned.
int aarch64_insn_patch_text_nosync(void *addr, u32 insn);
// Writes cnt instructions while the other CPUs wait; -22 when cnt <= 0.
int aarch64_insn_patch_text(void *addrs[], u32 insns[], int cnt);
