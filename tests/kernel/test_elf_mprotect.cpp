// mprotect over a live address space: splitting and merging areas, the
// rewritten page-table entries (writes fault after read-only), the errors;
// and a user program whose write to a page made read-only ends in SIGSEGV.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/syscalls.h>
#include <asm/cpufeature.h>
#include <asm/syscall_nr.h>
#include "ktest_mm.h"
#include "ktest_user.h"

namespace {

constexpr unsigned long MP_ADDR = 0x30000000UL;

long mprotect_call(unsigned long start, unsigned long len, unsigned long prot)
{
    pt_regs regs = {};
    regs.syscallno = NO_SYSCALL;
    regs.regs[0] = start;
    regs.regs[1] = len;
    regs.regs[2] = prot;
    return sys_call_table[__NR_mprotect](&regs);
}

unsigned long map_anon(unsigned long addr, unsigned long len, unsigned long prot)
{
    return vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
}

// The area holding addr: its bounds and flags (0s when none).
struct area_view {
    unsigned long start, end, flags;
};
area_view area_at(mm_struct *mm, unsigned long addr)
{
    mmap_read_lock(mm);
    vm_area_struct *vma = find_vma(mm, addr);
    area_view v = {0, 0, 0};
    if (vma && vma->vm_start <= addr)
        v = {vma->vm_start, vma->vm_end, vma->vm_flags};
    mmap_read_unlock(mm);
    return v;
}

bool can_write(unsigned long addr, u64 val)
{
    return copy_to_user((void __user *)addr, &val, sizeof(val)) == 0;
}
u64 read_word(unsigned long addr)
{
    u64 v = ~0ULL;
    if (copy_from_user(&v, (const void __user *)addr, sizeof(v)))
        return ~0ULL;
    return v;
}

} // namespace

KTEST(elf_mprotect_split_and_merge)
{
    ktest_live_mm m;
    KASSERT(m.mm);
    const unsigned long P = PAGE_SIZE;
    KASSERT(map_anon(MP_ADDR, 3 * P, PROT_READ | PROT_WRITE) == MP_ADDR);
    for (int i = 0; i < 3; i++)
        KEXPECT(can_write(MP_ADDR + i * P, 0x100 + i));
    int areas = m.mm->map_count;

    // the middle page read-only: three areas, the middle one not writable
    KEXPECT(mprotect_call(MP_ADDR + P, P, PROT_READ) == 0);
    KEXPECT(m.mm->map_count == areas + 2);
    area_view mid = area_at(m.mm, MP_ADDR + P);
    KEXPECT(mid.start == MP_ADDR + P && mid.end == MP_ADDR + 2 * P);
    KEXPECT((mid.flags & (VM_READ | VM_WRITE)) == VM_READ);
    KEXPECT(!can_write(MP_ADDR + P, 1));          // the entry itself was rewritten
    KEXPECT(read_word(MP_ADDR + P) == 0x101);     // contents kept
    KEXPECT(can_write(MP_ADDR, 7) && can_write(MP_ADDR + 2 * P, 8));

    // back to read-write: one area again, writable, contents kept
    KEXPECT(mprotect_call(MP_ADDR + P, P, PROT_READ | PROT_WRITE) == 0);
    KEXPECT(m.mm->map_count == areas);
    area_view all = area_at(m.mm, MP_ADDR);
    KEXPECT(all.start == MP_ADDR && all.end == MP_ADDR + 3 * P);
    KEXPECT(can_write(MP_ADDR + P, 9) && read_word(MP_ADDR + P) == 9);

    // the whole range no-access, then the head readable: two areas
    KEXPECT(mprotect_call(MP_ADDR, 3 * P, PROT_NONE) == 0);
    KEXPECT(read_word(MP_ADDR + 2 * P) == ~0ULL);
    KEXPECT(mprotect_call(MP_ADDR, P, PROT_READ) == 0);
    KEXPECT(m.mm->map_count == areas + 1);
    KEXPECT(read_word(MP_ADDR) == 7);
    // an unaligned length covers the whole last page
    KEXPECT(mprotect_call(MP_ADDR + P, 1, PROT_READ) == 0);
    KEXPECT(m.mm->map_count == areas + 1);
    KEXPECT(read_word(MP_ADDR + P) == 9);
    KEXPECT(vm_munmap(MP_ADDR, 3 * P) == 0);
}

KTEST(elf_mprotect_errors)
{
    ktest_live_mm m;
    KASSERT(m.mm);
    const unsigned long P = PAGE_SIZE;
    KASSERT(map_anon(MP_ADDR, 2 * P, PROT_READ | PROT_WRITE) == MP_ADDR);
    KASSERT(map_anon(MP_ADDR + 3 * P, P, PROT_READ | PROT_WRITE) == MP_ADDR + 3 * P);

    struct {
        unsigned long start, len, prot;
        long want;
    } cases[] = {
        {MP_ADDR, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
        {MP_ADDR + 1, P, PROT_READ, -EINVAL},
        {MP_ADDR, 0, PROT_READ, 0},
        {MP_ADDR, P, 0x20, -EINVAL},
        {MP_ADDR, P, PROT_READ | PROT_WRITE | 0x8, 0}, // 0x8 is accepted and ignored
        {MP_ADDR, ~0UL - P, PROT_READ, -ENOMEM},       // wraps
        {MP_ADDR + 8 * P, P, PROT_READ, -ENOMEM},      // nothing mapped
        {MP_ADDR, P, PROT_READ | PROT_GROWSUP, -EINVAL},
        {MP_ADDR, P, PROT_READ | PROT_GROWSDOWN, -EINVAL}, // not a stack
    };
    for (auto &c : cases) {
        long got = mprotect_call(c.start, c.len, c.prot);
        if (got != c.want)
            pr_err("ktest: mprotect(%#lx, %#lx, %#lx) = %ld, want %ld\n", c.start, c.len, c.prot, got, c.want);
        KEXPECT(got == c.want);
    }
    if (!system_has_cap(ARM64_BTI))
        KEXPECT(mprotect_call(MP_ADDR, P, PROT_READ | PROT_EXEC | PROT_BTI) == -EINVAL);

    // a range crossing a hole: the part before it is changed, then -ENOMEM
    KEXPECT(mprotect_call(MP_ADDR, 4 * P, PROT_READ) == -ENOMEM);
    KEXPECT(!can_write(MP_ADDR, 1) && !can_write(MP_ADDR + P, 1));
    KEXPECT(can_write(MP_ADDR + 3 * P, 1));

    // a right the area may not have: -EACCES, nothing changed
    mmap_write_lock(m.mm);
    vm_area_struct *vma = find_vma(m.mm, MP_ADDR + 3 * P);
    vma->vm_flags &= ~VM_MAYEXEC;
    mmap_write_unlock(m.mm);
    KEXPECT(mprotect_call(MP_ADDR + 3 * P, P, PROT_READ | PROT_EXEC) == -EACCES);
    KEXPECT(can_write(MP_ADDR + 3 * P, 2));
    KEXPECT(vm_munmap(MP_ADDR, 4 * P) == 0);
}

KTEST(elf_mprotect_user_write_faults)
{
    int status = -1;
    KASSERT(ktest_user_run_named("elf_mprotect", &status) == 0);
    if (status != 0)
        pr_err("ktest: elf_mprotect: exit code %d, signal %d\n", ktest_wexitstatus(status), ktest_wtermsig(status));
    KEXPECT(status == 0);
    // without a handler the write ends the process with SIGSEGV
    KASSERT(ktest_user_run_named_arg("elf_mprotect", 1, &status) == 0);
    KEXPECT(ktest_wtermsig(status) == 11);
}
