// Memory aborts on the real CPU: the handler tables, fix-ups of faulting
// user accesses through each abort kind, the fault record of the signal
// frame, and (in cases run only when named exactly) kernel faults that end
// in the report.
#include <ovrel/errno.h>
#include <ovrel/ktest.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/asm-extable.h>
#include <asm/esr.h>
#include <asm/fault.h>
#include <asm/pgtable.h>
#include <asm/sections.h>

KTEST(fault_tables)
{
    static const struct {
        unsigned fsc;
        int sig;
        const char *name;
    } rows[] = {
        {0x04, SIGSEGV, "level 0 translation fault"},
        {0x0b, SIGSEGV, "level 3 access flag fault"},
        {0x0f, SIGSEGV, "level 3 permission fault"},
        {0x10, SIGBUS, "synchronous external abort"},
        {0x21, SIGBUS, "alignment fault"},
        {0x22, SIGKILL, "unknown 34"},
        {0x35, SIGBUS, "implementation fault (unsupported exclusive)"},
        {0x3f, SIGKILL, "unknown 63"},
    };
    for (const auto &r : rows) {
        const fault_entry *inf = esr_to_fault_info((0x25UL << ESR_ELx_EC_SHIFT) | r.fsc);
        KEXPECT(inf->sig == r.sig);
        KEXPECT(!strcmp(inf->name, r.name));
    }
    // translation faults go through the translation handler, permission
    // and access-flag faults straight to the page-fault handler
    KEXPECT(esr_to_fault_info(0x06)->fn == do_translation_fault);
    KEXPECT(esr_to_fault_info(0x0d)->fn == do_page_fault);
    KEXPECT(esr_to_fault_info(0x0a)->fn == do_page_fault);
    // the break instruction's row is the one the debug monitors installed
    const fault_entry *brk = esr_to_debug_fault_info(6UL << 27);
    KEXPECT(brk->sig == SIGTRAP && !strcmp(brk->name, "BRK handler"));
}

KTEST(fault_uaccess_fixups)
{
    static unsigned char buf[64];
    // unmapped user memory: a translation fault, fixed up
    KEXPECT(get_user(buf[0], (unsigned char __user *)0x20000UL) == -EFAULT);
    // mapped kernel memory through the unprivileged accessors: a permission
    // fault, fixed up the same way
    static unsigned long kernel_word = 5;
    KEXPECT(__arch_copy_from_user(buf, (const void __user *)&kernel_word, 8) == 8);
    KEXPECT(__arch_copy_to_user((void __user *)&kernel_word, buf, 8) == 8);
    KEXPECT(kernel_word == 5);
}

KTEST(fault_thread_esr)
{
    unsigned long old_addr = current->thread.fault_address, old_code = current->thread.fault_code;
    // a user data abort on a kernel address keeps only class, length,
    // cache maintenance and write, and reads as a translation fault
    set_thread_esr(0xffff000012345678UL, 0x9200014fUL | (0x24UL << ESR_ELx_EC_SHIFT));
    KEXPECT(current->thread.fault_address == 0xffff000012345678UL);
    KEXPECT(current->thread.fault_code == ((0x24UL << ESR_ELx_EC_SHIFT) | ESR_ELx_IL | ESR_ELx_CM |
                                           ESR_ELx_WNR | 0x4));
    // a user address keeps the syndrome as it was
    set_thread_esr(0x1000, 0x92000047UL);
    KEXPECT(current->thread.fault_code == 0x92000047UL);
    current->thread.fault_address = old_addr;
    current->thread.fault_code = old_code;
}

// A word-at-a-time load that runs off the end of the image's mapping: the
// fix-up supplies the bytes that exist and zeros above them.
KTEST(fault_load_unaligned_zeropad)
{
    unsigned long addr = (unsigned long)_end - 5; // 3 mod 8, crossing into the next page
    if (kernel_page_present_va((unsigned long)_end)) {
        pr_info("ktest: the page after the image is mapped: nothing to test\n");
        return;
    }
    // the image's last word, briefly holding a pattern
    volatile unsigned long *last = (volatile unsigned long *)(addr & ~7UL);
    unsigned long saved = *last;
    *last = 0x8877665544332211UL;
    unsigned long got;
    __asm__ __volatile__("1:     ldr     %0, [%1]\n"
                         "2:\n" __DEFINE_ASM_GPR_NUMS
                         __ASM_EXTABLE_RAW("1b", "2b", __stringify(EX_TYPE_LOAD_UNALIGNED_ZEROPAD),
                                           "(.L__gpr_num_%0) | (.L__gpr_num_%1 << 5)")
                         : "=&r"(got)
                         : "r"(addr)
                         : "memory");
    *last = saved;
    KEXPECT(got == 0x8877665544UL);
}

// ---- kernel faults that end the kernel -------------------------------------------------------

// A kernel-half address whose top-level entry is empty.
static unsigned long unmapped_kernel_address(void)
{
    for (unsigned i = 511; i >= 256; i--)
        if (!swapper_pg_dir[i])
            return 0xffff000000000000UL | ((unsigned long)(i - 256) << PGDIR_SHIFT) | 0x1238;
    return 0;
}

// Each runs only when named exactly ("ktest=fault_oops_paging"): the
// report, then the panic of the dying first task.
KTEST(fault_oops_paging)
{
    if (strcmp(ktest_filter(), "fault_oops_paging"))
        return;
    unsigned long addr = unmapped_kernel_address();
    KASSERT(addr);
    pr_info("ktest: reading %016lx\n", addr);
    (void)*(volatile unsigned long *)addr;
}

KTEST(fault_oops_null)
{
    if (strcmp(ktest_filter(), "fault_oops_null"))
        return;
    unsigned long zero = 0;
    __asm__ __volatile__("" : "+r"(zero));
    (void)*(volatile unsigned int *)zero;
}

KTEST(fault_oops_rodata)
{
    if (strcmp(ktest_filter(), "fault_oops_rodata"))
        return;
    // read-only data becomes so at the end of start-up: do that step here
    static const unsigned int ro_word = 0x5a5a;
    mark_rodata_ro();
    unsigned long p = (unsigned long)&ro_word;
    __asm__ __volatile__("" : "+r"(p));
    *(volatile unsigned int *)p = 0;
}
