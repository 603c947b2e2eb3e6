#pragma once
// Exception tables: "if this instruction faults, it is not a kernel bug;
// continue at the fix-up". Each entry is 12 bytes; the instruction and the
// fix-up are given relative to their own fields, so the table needs no
// relocation. Tables are sorted by absolute instruction address.
#include <ovrel/types.h>

struct pt_regs;

struct exception_table_entry {
    int insn;   // faulting instruction, relative to this field
    int fixup;  // where to continue, relative to this field
    short type; // EX_TYPE_* of asm/asm-extable.h
    short data; // register numbers: bits 4:0 and 9:5 (31 = none)
};
static_assert(sizeof(exception_table_entry) == 12);

static inline unsigned long ex_to_insn(const exception_table_entry *x)
{
    return (unsigned long)&x->insn + x->insn;
}
static inline unsigned long ex_to_fixup(const exception_table_entry *x)
{
    return (unsigned long)&x->fixup + x->fixup;
}

// Sorts [start, finish) by absolute instruction address, keeping every
// entry's targets.
void sort_extable(exception_table_entry *start, exception_table_entry *finish);
// The entry for instruction address `value` in a sorted table, or null.
const exception_table_entry *search_extable(const exception_table_entry *base, size_t num,
                                            unsigned long value);

// The kernel's own table (between two linker-provided bounds).
void sort_main_extable(void);
const exception_table_entry *search_kernel_exception_table(unsigned long addr);
const exception_table_entry *search_exception_tables(unsigned long addr);
// Applies the fix-up for the record's PC; false when there is none.
bool fixup_exception(pt_regs *regs);
