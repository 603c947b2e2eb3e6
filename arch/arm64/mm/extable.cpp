// The fix-up actions of exception-table entries, applied by the kernel-mode
// fault path to an instruction that is allowed to fault.
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/extable.h>
#include <asm/asm-extable.h>
#include <asm/ptrace.h>

#define EX_DATA_REG_MASK 0x1f

static inline void pt_regs_write_reg(pt_regs *regs, int r, unsigned long val)
{
    if (r != EX_DATA_REG_NONE)
        regs->regs[r] = val;
}
static inline unsigned long pt_regs_read_reg(const pt_regs *regs, int r)
{
    return r == EX_DATA_REG_NONE ? 0 : regs->regs[r];
}

static bool ex_handler_uaccess_err_zero(const exception_table_entry *ex, pt_regs *regs)
{
    int reg_err = (ex->data >> EX_DATA_REG_ERR_SHIFT) & EX_DATA_REG_MASK;
    int reg_zero = (ex->data >> EX_DATA_REG_ZERO_SHIFT) & EX_DATA_REG_MASK;

    pt_regs_write_reg(regs, reg_err, (unsigned long)-EFAULT);
    pt_regs_write_reg(regs, reg_zero, 0);
    regs->pc = ex_to_fixup(ex);
    return true;
}

// A load that may run past the end of a mapping: the bytes of the aligned
// word that lie at and after the address, zero-padded above.
static bool ex_handler_load_unaligned_zeropad(const exception_table_entry *ex, pt_regs *regs)
{
    int reg_data = (ex->data >> 0) & EX_DATA_REG_MASK;
    int reg_addr = (ex->data >> 5) & EX_DATA_REG_MASK;
    unsigned long addr = pt_regs_read_reg(regs, reg_addr);
    unsigned long offset = addr & 7UL;
    unsigned long data = *(const unsigned long *)(addr & ~7UL);

    data >>= 8 * offset;
    pt_regs_write_reg(regs, reg_data, data);
    regs->pc = ex_to_fixup(ex);
    return true;
}

// BPF programs' own fix-up (the BPF compiler); no program can be loaded yet.
bool ex_handler_bpf(const exception_table_entry *ex, pt_regs *regs);

bool fixup_exception(pt_regs *regs)
{
    const exception_table_entry *ex = search_exception_tables(instruction_pointer(regs));
    if (!ex)
        return false;

    switch (ex->type) {
    case EX_TYPE_BPF:
        return ex_handler_bpf(ex, regs);
    case EX_TYPE_UACCESS_ERR_ZERO:
    case EX_TYPE_KACCESS_ERR_ZERO:
        return ex_handler_uaccess_err_zero(ex, regs);
    case EX_TYPE_LOAD_UNALIGNED_ZEROPAD:
        return ex_handler_load_unaligned_zeropad(ex, regs);
    }
    BUG();
}
