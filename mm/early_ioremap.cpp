// Early I/O and memory remapping through the fixed-address window.
//
// Locking: none; only the boot CPU uses it, before other CPUs run.
#define pr_fmt(fmt) fmt
#include <ovrel/early_ioremap.h>
#include <ovrel/kernel.h>
#include <ovrel/init.h>
#include <ovrel/bug.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <asm/fixmap.h>

// Maps short physical ranges at boot through a fixed window split into FIX_BTMAPS_SLOTS slots of
// NR_FIX_BTMAPS pages each. The mapping wrappers differ in page protection and all end in
// __early_ioremap, which claims a free slot, while early_iounmap clears the slot's pages and gives
// it back. The slot arrays are shared state without a lock, and early_ioremap_setup has to fill
// slot_virt before the first mapping.
static bool early_ioremap_debug;
static bool after_paging_init;
// The address handed to the caller, page offset included; null marks the slot free.
static void __iomem *prev_map[FIX_BTMAPS_SLOTS];
// The size as the caller asked for it, before page rounding, since early_iounmap compares it with
// the size it is given.
static unsigned long prev_size[FIX_BTMAPS_SLOTS];
static unsigned long slot_virt[FIX_BTMAPS_SLOTS];

static int __init early_ioremap_debug_setup(char *str)
{
    early_ioremap_debug = true;
    return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

u64 early_memremap_pgprot_adjust(phys_addr_t phys_addr, unsigned long size, u64 prot)
{
    return prot;
}

void early_ioremap_reset(void) { after_paging_init = true; }

void early_ioremap_setup(void)
{
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        WARN_ON_ONCE(prev_map[i]);
        // Fixmap addresses rise as indexes fall, so each later slot starts NR_FIX_BTMAPS indexes
        // lower and that many pages higher.
        slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
    }
}

void early_ioremap_init(void) { early_ioremap_setup(); }

// The fixed window is usable with the same operation before and after the
// kernel page tables exist; the distinction is kept for the record.
static void btmap_set(enum fixed_addresses idx, phys_addr_t phys, u64 prot)
{
    __set_fixmap(idx, phys, prot);
}

// A slot still claimed counts as a leak; as a late initcall this runs once boot-time users should
// have unmapped.
int check_early_ioremap_leak(void)
{
    int count = 0;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
        if (prev_map[i])
            count++;
    if (WARN(count, "Debug warning: early ioremap leak of %d areas detected.\n"
                    "please boot with early_ioremap_debug and report the dmesg.\n",
             count))
        return 1;
    return 0;
}
#ifndef VMOVREL_HOST
late_initcall(check_early_ioremap_leak);
#endif

static void __iomem *__early_ioremap(phys_addr_t phys_addr, unsigned long size, u64 prot)
{
    WARN_ON(system_state >= SYSTEM_RUNNING);

    int slot = -1;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (!prev_map[i]) {
            slot = i;
            break;
        }
    }
    if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", "__early_ioremap", &phys_addr, size))
        return nullptr;

    phys_addr_t last_addr = phys_addr + size - 1;
    // The size test is needed on its own: at address 0 a zero size makes last_addr all ones, which
    // the wrap test would let through.
    if (WARN_ON(!size || last_addr < phys_addr))
        return nullptr;

    prev_size[slot] = size;
    unsigned long offset = phys_addr & ~PAGE_MASK;
    phys_addr &= PAGE_MASK;
    // Rounds outward to whole pages. With 4 KiB pages, address 0x1234 and size 0x1000 give
    // last_addr 0x2233, offset 0x234, base 0x1000 and size 0x2000, so two pages.
    size = PAGE_ALIGN(last_addr + 1) - phys_addr;
    unsigned long nrpages = size >> PAGE_SHIFT;
    if (WARN_ON(nrpages > NR_FIX_BTMAPS))
        return nullptr;

    int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
    for (; nrpages > 0; nrpages--, idx--, phys_addr += PAGE_SIZE)
        btmap_set((enum fixed_addresses)idx, phys_addr, prot);
    WARN(early_ioremap_debug, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap",
         &phys_addr, size, slot, offset, slot_virt[slot]);

    // Only this store claims the slot, so the failure returns above leave it free.
    prev_map[slot] = (void __iomem *)(offset + slot_virt[slot]);
    return prev_map[slot];
}

void early_iounmap(void __iomem *addr, unsigned long size)
{
    int slot = -1;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (prev_map[i] == addr) {
            slot = i;
            break;
        }
    }
    if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", "early_iounmap", addr, size))
        return;
    // The size must match the mapping call exactly, because it decides how many pages are cleared
    // below.
    if (WARN(prev_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n",
             "early_iounmap", addr, size, slot, prev_size[slot]))
        return;
    WARN(early_ioremap_debug, "%s(%p, %08lx) [%d]\n", "early_iounmap", addr, size, slot);

    unsigned long virt_addr = (unsigned long)addr;
    if (WARN_ON(virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)))
        return;
    // The returned address kept the offset within the page, so adding it back yields the same page
    // count as was mapped.
    unsigned long offset = virt_addr & ~PAGE_MASK;
    unsigned long nrpages = PAGE_ALIGN(offset + size) >> PAGE_SHIFT;
    int idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
    for (; nrpages > 0; nrpages--, idx--)
        btmap_set((enum fixed_addresses)idx, 0, 0);
    prev_map[slot] = nullptr;
}

void __iomem *early_ioremap(phys_addr_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size, FIXMAP_PAGE_IO);
}

void *early_memremap(phys_addr_t phys_addr, unsigned long size)
{
    u64 prot = early_memremap_pgprot_adjust(phys_addr, size, FIXMAP_PAGE_NORMAL);
    return (void *)__early_ioremap(phys_addr, size, prot);
}

void *early_memremap_ro(phys_addr_t phys_addr, unsigned long size)
{
    u64 prot = early_memremap_pgprot_adjust(phys_addr, size, FIXMAP_PAGE_RO);
    return (void *)__early_ioremap(phys_addr, size, prot);
}

void *early_memremap_prot(phys_addr_t phys_addr, unsigned long size, unsigned long prot_val)
{
    return (void *)__early_ioremap(phys_addr, size, prot_val);
}

void early_memunmap(void *addr, unsigned long size) { early_iounmap((void __iomem *)addr, size); }

#define MAX_MAP_CHUNK (NR_FIX_BTMAPS << PAGE_SHIFT)

void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
    char *d = (char *)dest;
    while (size) {
        unsigned long slop = src & ~PAGE_MASK;
        // The slop counts against the chunk, so clen + slop never exceeds one slot. After a full
        // chunk src is page aligned and slop becomes 0.
        unsigned long clen = min(size, MAX_MAP_CHUNK - slop);
        char *p = (char *)early_memremap(src & PAGE_MASK, clen + slop);
        if (!p)
            return; // already reported
        memcpy(d, p + slop, clen);
        early_memunmap(p, clen + slop);
        d += clen;
        src += clen;
        size -= clen;
    }
}
