// The sixteen condition-code predicates. They read only their argument, so
// the probe and emulation paths that call them cannot recurse into them.
#include <asm/cond_checks.h>

// Decides whether a condition holds by testing the four flags in bits 31 to 28 of a saved
// processor state. Callers pick a predicate by using the 4-bit condition field as index into the
// table.
#define PSR_N (1UL << 31)
#define PSR_Z (1UL << 30)
#define PSR_C (1UL << 29)
#define PSR_V (1UL << 28)

// The negations reduce bit 31 and bit 28 to plain truth values; the masked values themselves would
// differ even with both flags set.
static bool n_eq_v(unsigned long p) { return !(p & PSR_N) == !(p & PSR_V); }

static bool __check_eq(unsigned long p) { return p & PSR_Z; }
static bool __check_ne(unsigned long p) { return !(p & PSR_Z); }
static bool __check_cs(unsigned long p) { return p & PSR_C; }
static bool __check_cc(unsigned long p) { return !(p & PSR_C); }
static bool __check_mi(unsigned long p) { return p & PSR_N; }
static bool __check_pl(unsigned long p) { return !(p & PSR_N); }
static bool __check_vs(unsigned long p) { return p & PSR_V; }
static bool __check_vc(unsigned long p) { return !(p & PSR_V); }
static bool __check_hi(unsigned long p) { return (p & PSR_C) && !(p & PSR_Z); }
static bool __check_ls(unsigned long p) { return !(p & PSR_C) || (p & PSR_Z); }
static bool __check_ge(unsigned long p) { return n_eq_v(p); }
static bool __check_lt(unsigned long p) { return !n_eq_v(p); }
static bool __check_gt(unsigned long p) { return !(p & PSR_Z) && n_eq_v(p); }
static bool __check_le(unsigned long p) { return (p & PSR_Z) || !n_eq_v(p); }
static bool __check_al(unsigned long p) { return true; }

// The order is the instruction encoding: index 10 is ge and 11 is lt. Up to 13 the lowest bit
// inverts the condition, while 14 and 15 both hold regardless of flags.
const pstate_check_t cond_check_table[16] = {
    __check_eq, __check_ne, __check_cs, __check_cc, __check_mi, __check_pl,
    __check_vs, __check_vc, __check_hi, __check_ls, __check_ge, __check_lt,
    __check_gt, __check_le, __check_al, __check_al,
};
