#pragma once
// Alternative instruction sequences: code that depends on a capability is
// built with a default sequence and, in the ".altinstructions" table, a
// replacement of the same length (or a callback that writes the site). Once
// the capability is known the default sequence is overwritten in place.
//
// C++ sites:   asm volatile(ALTERNATIVE("default insns", "replacement insns", CAP) ...)
//              asm volatile(ALTERNATIVE_CB("default insns", CAP, callback) ...)
// Assembly:    alternative_if CAP / alternative_else / alternative_endif
//              alternative_if_not CAP / alternative_else_nop_endif
//              alternative_cb CAP, callback / alternative_cb_end
#ifndef __ASSEMBLY__
#include <ovrel/types.h>
#endif

#define ALT_CB_FLAG 0x8000 // bit 15 of cap_word: repl_rel points at a callback
#define ALT_CAP_MASK 0x7fff

#ifndef __ASSEMBLY__

// One patch site (12 bytes, laid out as the table is emitted).
struct alt_instr {
    s32 orig_rel;  // offset from this field to the site
    s32 repl_rel;  // offset from this field to the replacement or the callback
    u16 cap_word;  // capability number; ALT_CB_FLAG for a callback
    u8 orig_size;  // bytes of the default sequence
    u8 repl_size;  // bytes of the replacement (0 for a callback)
};
static_assert(sizeof(struct alt_instr) == 12);
static_assert(__builtin_offsetof(struct alt_instr, repl_rel) == 4);
static_assert(__builtin_offsetof(struct alt_instr, cap_word) == 8);
static_assert(__builtin_offsetof(struct alt_instr, orig_size) == 10);
static_assert(__builtin_offsetof(struct alt_instr, repl_size) == 11);

// A callback writes exactly nr_inst instructions through updptr for the
// site at origptr, and nothing else.
typedef void (*alternative_cb_t)(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);

// One table of records.
struct alt_region {
    struct alt_instr *begin;
    struct alt_instr *end;
};

static inline void *alt_orig_ptr(struct alt_instr *a) { return (char *)&a->orig_rel + a->orig_rel; }
static inline void *alt_repl_ptr(struct alt_instr *a) { return (char *)&a->repl_rel + a->repl_rel; }
static inline unsigned int alt_cap(const struct alt_instr *a) { return a->cap_word & ALT_CAP_MASK; }
static inline bool alt_is_cb(const struct alt_instr *a) { return a->cap_word & ALT_CB_FLAG; }

// Capability masks of the patching passes (85 bits in two words).
#define ALT_CAP_WORDS 2

void apply_boot_alternatives(void);
void apply_alternatives_all(void);
void apply_alternatives_module(void *start, size_t length);
void apply_alternatives_vdso(void);
bool alternative_is_applied(u16 cpucap);
// The table walk behind the passes; the feature mask selects capabilities.
void __apply_alternatives(const struct alt_region *region, bool is_module, const unsigned long *feature_mask);
// The default patcher (copy with branch and ADRP fix-ups) and the callback
// that fills a site with NOPs.
// Callbacks are named from assembly (ALTERNATIVE_CB, alternative_cb), so
// they have C names.
void patch_alternative(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);
extern "C" void alt_cb_patch_nops(struct alt_instr *alt, __le32 *origptr, __le32 *updptr, int nr_inst);
// Finds ".altinstructions" in an ELF image by its section headers; false
// when there is none.
bool alt_find_elf_section(const void *image, struct alt_region *region);

// Reset of the applied state and the system pass (host tests only).
void alternatives_reset_for_test(void);

// --- kernel-only layer (faked by the host tests) ---
// The kernel image's table.
void alt_kernel_region(struct alt_region *region);
// The vDSO image, or null when there is none.
const void *alt_vdso_image(void);
// Clean and invalidate [start, end) to the point of coherency, line by line.
void alt_clean_inval_poc(unsigned long start, unsigned long end, unsigned long line);
// After a kernel-text pass: DSB ISH, the instruction-cache invalidation
// unless the caches need none, ISB.
void alt_sync_text(bool icache_needs_inval);

#define __ALT_STR(x) #x
#define __ALT_XSTR(x) __ALT_STR(x)

// The record and the replacement, emitted after the default sequence.
#define __ALTINSTR_ENTRY(cap)                                                   \
    " .word 661b - .\n"                                                         \
    " .word 663f - .\n"                                                         \
    " .hword " __ALT_XSTR(cap) "\n"                                             \
    " .byte 662b - 661b\n"                                                      \
    " .byte 664f - 663f\n"

#define __ALTINSTR_ENTRY_CB(cap, cb)                                            \
    " .word 661b - .\n"                                                         \
    " .word " __ALT_XSTR(cb) " - .\n"                                           \
    " .hword (" __ALT_XSTR(cap) ") | 0x8000\n"                                  \
    " .byte 662b - 661b\n"                                                      \
    " .byte 0\n"

#define ALTERNATIVE(oldinstr, newinstr, cap)                                    \
    "661:\n\t" oldinstr "\n"                                                    \
    "662:\n"                                                                    \
    ".pushsection .altinstructions, \"a\"\n"                                    \
    __ALTINSTR_ENTRY(cap)                                                       \
    ".popsection\n"                                                             \
    ".pushsection .altinstr_replacement, \"ax\"\n"                              \
    "663:\n\t" newinstr "\n"                                                    \
    "664:\n"                                                                    \
    ".popsection\n"                                                             \
    ".org . - (664b-663b) + (662b-661b)\n"                                      \
    ".org . - (662b-661b) + (664b-663b)\n"

#define ALTERNATIVE_CB(oldinstr, cap, cb)                                       \
    "661:\n\t" oldinstr "\n"                                                    \
    "662:\n"                                                                    \
    ".pushsection .altinstructions, \"a\"\n"                                    \
    __ALTINSTR_ENTRY_CB(cap, cb)                                                \
    ".popsection\n"

#else // __ASSEMBLY__

.macro altinstruction_entry orig_offset, alt_offset, cap, orig_len, alt_len
    .word \orig_offset - .
    .word \alt_offset - .
    .hword \cap
    .byte \orig_len
    .byte \alt_len
.endm

// Default sequence when the capability is missing, replacement when it is set.
.macro alternative_if_not cap
    .set .Lasm_alt_mode, 0
    .pushsection .altinstructions, "a"
    altinstruction_entry 661f, 663f, \cap, 662f-661f, 664f-663f
    .popsection
661:
.endm

.macro alternative_if cap
    .set .Lasm_alt_mode, 1
    .pushsection .altinstructions, "a"
    altinstruction_entry 663f, 661f, \cap, 664f-663f, 662f-661f
    .popsection
    .pushsection .altinstr_replacement, "ax"
    .align 2
661:
.endm

.macro alternative_cb cap, cb
    .set .Lasm_alt_mode, 0
    .pushsection .altinstructions, "a"
    .word 661f - .
    .word \cb - .
    .hword (\cap) | 0x8000
    .byte 662f - 661f
    .byte 0
    .popsection
661:
.endm

.macro alternative_else
662:
    .if .Lasm_alt_mode == 0
    .pushsection .altinstr_replacement, "ax"
    .else
    .popsection
    .endif
663:
.endm

.macro alternative_endif
664:
    .org . - (664b-663b) + (662b-661b)
    .org . - (662b-661b) + (664b-663b)
    .if .Lasm_alt_mode == 0
    .popsection
    .endif
.endm

.macro alternative_cb_end
662:
.endm

.macro alternative_else_nop_endif
alternative_else
    .rept (662b - 661b) / 4
    nop
    .endr
alternative_endif
.endm

#endif // __ASSEMBLY__
