// The switch to a user address space on the running CPU: the table and the
// ASID land in the translation base registers.
#include <ovrel/ktest.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/sysreg.h>

KTEST(mm_switch_to_user_table)
{
    unsigned long table = get_zeroed_page(GFP_KERNEL);
    KASSERT(table);
    mm_struct a = {}, b = {};
    a.pgd = b.pgd = (u64 *)table;
    u64 ttbr0 = read_sysreg(ttbr0_el1), ttbr1 = read_sysreg(ttbr1_el1);

    check_and_switch_context(&a);
    u64 t0 = read_sysreg(ttbr0_el1), t1 = read_sysreg(ttbr1_el1);
    u64 asid_a = (u64)atomic64_read(&a.context.id) & 0xffff;
    check_and_switch_context(&b);
    u64 asid_b = (u64)atomic64_read(&b.context.id) & 0xffff;
    u64 t1b = read_sysreg(ttbr1_el1);
    // switching back keeps the ASID that is still current
    check_and_switch_context(&a);
    u64 asid_a2 = (u64)atomic64_read(&a.context.id) & 0xffff;

    write_sysreg(ttbr1, ttbr1_el1);
    isb();
    write_sysreg(ttbr0, ttbr0_el1);
    isb();

    KEXPECT((t0 & ~1UL) == virt_to_phys((void *)table));
    KEXPECT(asid_a != 0 && asid_b != 0 && asid_a != asid_b);
    KEXPECT((t1 >> 48) == asid_a && (t1b >> 48) == asid_b);
    KEXPECT(asid_a2 == asid_a);
    // the kernel half's table itself is unchanged
    KEXPECT((t1 & ~(0xffffUL << 48)) == (ttbr1 & ~(0xffffUL << 48)));
    free_page(table);
}
