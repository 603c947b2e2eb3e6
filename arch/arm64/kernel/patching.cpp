// Kernel text patching, and the kernel-only side of alternatives: where the
// image's patch table is and the cache maintenance that makes written
// instructions visible to instruction fetch.
//
// Locking: text_patch_lock (taken with IRQ and FIQ masked) serialises every
// writer of kernel text outside the alternatives passes; it also owns the
// fixmap slot FIX_TEXT_POKE0.
//
// Kernel text, its linear alias (after start-up) and module text are all
// mapped read-only: a write goes through a temporary writable mapping of
// the page at FIX_TEXT_POKE0, made and removed around each instruction.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/patching.h>
#include <asm/insn.h>
#include <asm/barrier.h>
#include <asm/memory.h>
#include <ovrel/kernel.h>
#include <ovrel/errno.h>
#include <ovrel/irqflags.h>
#include <ovrel/spinlock.h>
#include <ovrel/stop_machine.h>
#include <ovrel/cpumask.h>
#include <ovrel/bug.h>
#include <ovrel/init.h>
#include <ovrel/mm.h>
#include <ovrel/uaccess.h>
#include <ovrel/vmalloc.h>
#include <asm/fixmap.h>
#include <asm/sections.h>

extern "C" struct alt_instr __alt_instructions[], __alt_instructions_end[];

void alt_kernel_region(struct alt_region *region)
{
    region->begin = __alt_instructions;
    region->end = __alt_instructions_end;
}

// The vDSO's ELF image, built into the kernel on pages of its own; its
// text is patched in place before any address space maps it.
extern "C" const char vdso_start[];
const void *alt_vdso_image(void) { return vdso_start; }

void alt_clean_inval_poc(unsigned long start, unsigned long end, unsigned long line)
{
    unsigned long addr = start;

    // at least one line, whatever the range
    do {
        __asm__ __volatile__("dc civac, %0" ::"r"(addr) : "memory");
        addr += line;
    } while (addr < end);
}

void alt_sync_text(bool icache_needs_inval)
{
    dsb(ish);
    if (icache_needs_inval) {
        __asm__ __volatile__("ic ialluis" ::: "memory");
        dsb(ish);
    }
    isb();
}

bool cpu_alternatives_applied(void) { return alternative_is_applied(ARM64_ALWAYS_SYSTEM); }

static DEFINE_SPINLOCK(text_patch_lock);

int aarch64_insn_read(void *addr, u32 *insnp)
{
    __le32 val;
    long ret = copy_from_kernel_nofault(&val, addr, AARCH64_INSN_SIZE);

    if (!ret)
        *insnp = le32_to_cpu(val);
    return (int)ret;
}

static bool in_image_text(unsigned long addr)
{
    if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext)
        return true;
    // init text is still the image's until boot-time memory is freed
    return system_state <= SYSTEM_FREEING_INITMEM && addr >= (unsigned long)_sinittext &&
           addr < (unsigned long)_einittext;
}

// Maps the page of `addr` writable at the text-poke slot; answers the
// address of `addr` in that mapping. Caller holds text_patch_lock.
static void *patch_map(void *addr)
{
    unsigned long uintaddr = (unsigned long)addr;
    phys_addr_t phys;

    if (in_image_text(uintaddr)) {
        phys = __pa_symbol(addr);
    } else {
        // module text: the page behind its vmalloc mapping
        page *pg = vmalloc_to_page(addr);
        BUG_ON(!pg);
        phys = page_to_phys(pg) + (uintaddr & ~PAGE_MASK);
    }
    __set_fixmap(FIX_TEXT_POKE0, phys & PAGE_MASK, FIXMAP_PAGE_NORMAL);
    return (void *)(__fix_to_virt(FIX_TEXT_POKE0) + (uintaddr & ~PAGE_MASK));
}

static void patch_unmap(void) { clear_fixmap(FIX_TEXT_POKE0); }

static int __aarch64_insn_write(void *addr, __le32 insn)
{
    unsigned long flags;
    long ret;

    spin_lock_irqsave(&text_patch_lock, flags);
    void *waddr = patch_map(addr);
    ret = copy_to_kernel_nofault(waddr, &insn, AARCH64_INSN_SIZE);
    patch_unmap();
    spin_unlock_irqrestore(&text_patch_lock, flags);
    return (int)ret;
}

int aarch64_insn_write(void *addr, u32 insn) { return __aarch64_insn_write(addr, cpu_to_le32(insn)); }

// Clean to and invalidate at the point of unification, so that instruction
// fetch sees what was written through the data side.
static void caches_clean_inval_pou_range(unsigned long start, unsigned long end)
{
    u64 ctr;

    __asm__ __volatile__("mrs %0, ctr_el0" : "=r"(ctr));
    unsigned long dline = 4UL << ((ctr >> 16) & 0xf), iline = 4UL << (ctr & 0xf);

    for (unsigned long a = start & ~(dline - 1); a < end; a += dline)
        __asm__ __volatile__("dc cvau, %0" ::"r"(a) : "memory");
    dsb(ish);
    for (unsigned long a = start & ~(iline - 1); a < end; a += iline)
        __asm__ __volatile__("ic ivau, %0" ::"r"(a) : "memory");
    dsb(ish);
    isb();
}

int aarch64_insn_patch_text_nosync(void *addr, u32 insn)
{
    __le32 *tp = (__le32 *)addr;
    int ret;

    // A64 instructions must be word aligned
    if ((uintptr_t)tp & 0x3)
        return -EINVAL;
    ret = aarch64_insn_write(tp, insn);
    if (ret == 0)
        caches_clean_inval_pou_range((uintptr_t)tp, (uintptr_t)tp + AARCH64_INSN_SIZE);
    return ret;
}

struct patch_request {
    void **addrs;
    u32 *insns;
    int count;
    int arrived; // atomic: CPUs that reached the rendezvous (+1 once done)
};

static int aarch64_insn_patch_text_cb(void *arg)
{
    struct patch_request *pp = (struct patch_request *)arg;
    int online = (int)num_online_cpus();
    int ret = 0;

    // the last CPU to arrive patches; the others wait for it
    if (__atomic_add_fetch(&pp->arrived, 1, __ATOMIC_ACQ_REL) == online) {
        for (int i = 0; ret == 0 && i < pp->count; i++)
            ret = aarch64_insn_patch_text_nosync(pp->addrs[i], pp->insns[i]);
        __atomic_add_fetch(&pp->arrived, 1, __ATOMIC_RELEASE);
    } else {
        while (__atomic_load_n(&pp->arrived, __ATOMIC_ACQUIRE) <= online)
            cpu_relax();
        isb();
    }
    return ret;
}

int aarch64_insn_patch_text(void *addrs[], u32 insns[], int cnt)
{
    struct patch_request patch = {addrs, insns, cnt, 0};

    if (cnt <= 0)
        return -EINVAL;
    return stop_machine_cpuslocked(aarch64_insn_patch_text_cb, &patch, cpu_online_mask);
}
