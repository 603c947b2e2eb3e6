// vmalloc in the image: real page tables, real pages, real TLB flushes.
#include <asm/tlbflush.h>
#include <ovrel/ktest.h>
#include <ovrel/vmalloc.h>
#include <ovrel/mm.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/seq_buf.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/memory.h>
#include "../../mm/vmalloc_internal.h"

// Writes a distinct word into every page, then checks them all.
static bool fill_and_check(u8 *p, unsigned long size)
{
    for (unsigned long off = 0; off < size; off += PAGE_SIZE)
        *(volatile unsigned long *)(p + off) = off ^ 0x5a5a5a5aUL;
    p[size - 1] = 0x77;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE)
        if (*(volatile unsigned long *)(p + off) != (off ^ 0x5a5a5a5aUL))
            return false;
    return p[size - 1] == 0x77;
}

KTEST(vmalloc_sizes_write_read_free_reuse)
{
    static const unsigned long sizes[] = {1, PAGE_SIZE, 5UL << 20, 64UL << 20};
    for (unsigned long size : sizes) {
        u8 *p = (u8 *)vmalloc(size);
        KASSERT(p);
        KEXPECT(is_vmalloc_addr(p));
        KEXPECT(fill_and_check(p, PAGE_ALIGN(size)));
        vm_struct *vm = find_vm_area(p);
        KASSERT(vm);
        KEXPECT(vm->nr_pages == PAGE_ALIGN(size) / PAGE_SIZE);
        KEXPECT(get_vm_area_size(vm) == PAGE_ALIGN(size));
        // every page is really mapped to the recorded page
        KEXPECT(vmalloc_to_page(p) == vm->pages[0]);
        KEXPECT(vmalloc_to_page(p + PAGE_ALIGN(size) - 1) == vm->pages[vm->nr_pages - 1]);
        KEXPECT(vmalloc_to_page(p + PAGE_ALIGN(size)) == nullptr); // guard page
        vfree(p);
        KEXPECT(find_vm_area(p) == nullptr);
    }
    // freed ranges come back after a purge
    u8 *a = (u8 *)vmalloc(64UL << 20);
    KASSERT(a);
    unsigned long before = vmalloc_nr_pages();
    vfree(a);
    // the pages and the area's own (virtually mapped) page array
    KEXPECT(vmalloc_nr_pages() == before - (64UL << 20) / PAGE_SIZE - 32);
    vm_unmap_aliases();
    u8 *b = (u8 *)vmalloc(64UL << 20);
    KASSERT(b);
    KEXPECT(fill_and_check(b, 64UL << 20));
    vfree(b);
}

KTEST(vmalloc_zeroed_and_huge)
{
    u8 *p = (u8 *)vzalloc(3 * PAGE_SIZE);
    KASSERT(p);
    bool zero = true;
    for (int i = 0; i < 3 * (int)PAGE_SIZE; i++)
        zero &= p[i] == 0;
    KEXPECT(zero);
    vfree(p);

    // 4 MB with 2 MB mappings: two block entries, 1024 small pages recorded
    u8 *h = (u8 *)vmalloc_huge(4UL << 20, GFP_KERNEL);
    KASSERT(h);
    vm_struct *vm = find_vm_area(h);
    KASSERT(vm);
    KEXPECT(vm->nr_pages == 1024);
    KEXPECT(IS_ALIGNED((unsigned long)h, vmap_allow_huge ? PMD_SIZE : PAGE_SIZE));
    KEXPECT(fill_and_check(h, 4UL << 20));
    // 2 MB blocks unless "nohugevmalloc" said otherwise
    KEXPECT(vm->page_order == (vmap_allow_huge ? 9U : 0U));
    if (vm->page_order)
        KEXPECT(vmalloc_to_page(h + 5 * PAGE_SIZE) == nth_page(vm->pages[0], 5));
    vfree(h);
}

KTEST(vmalloc_vmap_scattered_pages)
{
    page *pages[4];
    for (int i = 0; i < 4; i++) {
        // every other page, so the frames are not contiguous
        pages[i] = alloc_page(GFP_KERNEL);
        KASSERT(pages[i]);
        memset(page_address(pages[i]), 'a' + i, PAGE_SIZE);
    }
    char *v = (char *)vmap(pages, 4, VM_MAP, PAGE_KERNEL);
    KASSERT(v);
    for (int i = 0; i < 4; i++) {
        KEXPECT(v[i * PAGE_SIZE] == 'a' + i);
        KEXPECT(v[i * PAGE_SIZE + PAGE_SIZE - 1] == 'a' + i);
        KEXPECT(vmalloc_to_page(v + i * PAGE_SIZE) == pages[i]);
    }
    // writes through the alias reach the pages
    v[PAGE_SIZE + 7] = 'Z';
    KEXPECT(((char *)page_address(pages[1]))[7] == 'Z');
    vunmap(v);
    KEXPECT(vmalloc_to_page(v) == nullptr);
    for (int i = 0; i < 4; i++)
        __free_page(pages[i]);
}

KTEST(vmalloc_vm_map_ram)
{
    page *pages[80];
    for (int i = 0; i < 80; i++) {
        pages[i] = alloc_page(GFP_KERNEL);
        KASSERT(pages[i]);
        *(int *)page_address(pages[i]) = i;
    }
    // small requests share a block: 3 pages take 4
    int *a = (int *)vm_map_ram(pages, 3, NUMA_NO_NODE);
    int *b = (int *)vm_map_ram(pages + 3, 1, NUMA_NO_NODE);
    KASSERT(a && b);
    KEXPECT((char *)b == (char *)a + 4 * PAGE_SIZE || (unsigned long)b % (4UL << 20) == 0);
    KEXPECT(*a == 0 && *(int *)((char *)a + 2 * PAGE_SIZE) == 2 && *b == 3);
    // a large request takes an ordinary range
    int *c = (int *)vm_map_ram(pages, 80, NUMA_NO_NODE);
    KASSERT(c);
    KEXPECT(*(int *)((char *)c + 79 * PAGE_SIZE) == 79);
    vm_unmap_ram(a, 3);
    vm_unmap_ram(b, 1);
    vm_unmap_ram(c, 80);
    KEXPECT(vmalloc_to_page(a) == nullptr && vmalloc_to_page(c) == nullptr);
    vm_unmap_aliases();
    for (int i = 0; i < 80; i++)
        __free_page(pages[i]);
}

// The PL011 of the virt machine: its identification registers through an
// I/O mapping (the early console reaches the same registers).
KTEST(vmalloc_ioremap_pl011_ids)
{
    const phys_addr_t uart = 0x09000000;
    u8 __iomem *regs = (u8 __iomem *)ioremap_prot(uart, 0x1000, PROT_DEVICE_nGnRE);
    KASSERT(regs);
    KEXPECT(is_vmalloc_addr((void *)regs));
    u32 periph0 = __raw_readl(regs + 0xfe0) & 0xff, periph1 = __raw_readl(regs + 0xfe4) & 0xff;
    u32 periph2 = __raw_readl(regs + 0xfe8) & 0x0f, cell0 = __raw_readl(regs + 0xff0) & 0xff;
    u32 cell1 = __raw_readl(regs + 0xff4) & 0xff;
    KEXPECT(periph0 == 0x11);
    KEXPECT(periph1 == 0x10);
    KEXPECT(periph2 == 0x04);
    KEXPECT(cell0 == 0x0d && cell1 == 0xf0);
    vm_struct *vm = find_vm_area((void *)regs);
    KASSERT(vm);
    KEXPECT(vm->phys_addr == uart && (vm->flags & VM_IOREMAP));
    iounmap(regs);
    KEXPECT(find_vm_area((void *)regs) == nullptr);

    // an unaligned request keeps its offset in the page
    u8 __iomem *r2 = (u8 __iomem *)ioremap_prot(uart + 0xfe0, 4, PROT_DEVICE_nGnRE);
    KASSERT(r2);
    KEXPECT(((unsigned long)r2 & ~PAGE_MASK) == 0xfe0);
    KEXPECT((__raw_readl(r2) & 0xff) == 0x11);
    iounmap(r2);
    // 8 bytes across a page boundary take two pages; 4 bytes before it one
    u8 __iomem *r3 = (u8 __iomem *)ioremap_prot(uart + 0xffc, 8, PROT_DEVICE_nGnRE);
    u8 __iomem *r4 = (u8 __iomem *)ioremap_prot(uart + 0xffc, 4, PROT_DEVICE_nGnRE);
    KASSERT(r3 && r4);
    KEXPECT(((unsigned long)r3 & ~PAGE_MASK) == 0xffc);
    KEXPECT(get_vm_area_size(find_vm_area((void *)r3)) == 2 * PAGE_SIZE);
    KEXPECT(get_vm_area_size(find_vm_area((void *)r4)) == PAGE_SIZE);
    iounmap(r3);
    iounmap(r4);
    KEXPECT(ioremap_prot(uart, 0, PROT_DEVICE_nGnRE) == nullptr);
    KEXPECT(ioremap_prot(~0ULL - 8, 16, PROT_DEVICE_nGnRE) == nullptr); // wraps
    // outside the vmalloc range (here: the linear map): ignored
    page *pg = alloc_page(GFP_KERNEL);
    KASSERT(pg);
    iounmap((void __iomem *)page_address(pg));
    __free_page(pg);
}

// The level-2 entry of addr in the kernel table (0 when a level is missing).
static u64 kernel_pmd_entry(unsigned long addr)
{
    u64 v = swapper_pg_dir[pgd_index(addr)];
    if (!pmd_table_val(v))
        return 0;
    v = ((u64 *)__va(pte_phys_val(v)))[pud_index(addr)];
    if (!pmd_table_val(v))
        return 0;
    return ((u64 *)__va(pte_phys_val(v)))[pmd_index(addr)];
}

KTEST(vmalloc_ioremap_block_entries)
{
    // device space of the virt machine, 2 MB aligned
    const phys_addr_t phys = 0x08000000;
    struct {
        phys_addr_t phys;
        unsigned int max_shift;
        bool block;
    } cases[] = {
        {phys, 63, true},         // aligned both ways: one 2 MB block
        {phys + 4096, 63, false}, // physical misaligned by 4 KB: 512 pages
        {phys, 12, false},        // "nohugeiomap": pages only
    };
    unsigned int saved = ioremap_max_page_shift;
    for (auto &c : cases) {
        vm_struct *area = get_vm_area(PMD_SIZE, VM_IOREMAP);
        KASSERT(area);
        unsigned long va = (unsigned long)area->addr;
        KEXPECT(IS_ALIGNED(va, PMD_SIZE));
        ioremap_max_page_shift = c.max_shift;
        KEXPECT(ioremap_page_range(va, va + PMD_SIZE, c.phys, PROT_DEVICE_nGnRE) == 0);
        ioremap_max_page_shift = saved;
        u64 pmd = kernel_pmd_entry(va);
        KEXPECT(pmd_sect_val(pmd) == c.block);
        KEXPECT(c.block || pmd_table_val(pmd));
        KEXPECT(vmalloc_to_pfn((void *)(va + 5 * PAGE_SIZE)) == PHYS_PFN(c.phys) + 5);
        free_vm_area(area);
        KEXPECT(vmalloc_to_page((void *)va) == nullptr);
    }
}

KTEST(vmalloc_kernel_image_reserved)
{
    // nothing may ever be placed over the running kernel
    vmap_area *va = find_vmap_area((unsigned long)_stext);
    KASSERT(va);
    KEXPECT(va->va_start <= (unsigned long)_text && va->va_end >= (unsigned long)_end);
}

KTEST(vmalloc_kvmalloc_large_and_small)
{
    void *small = kvmalloc(100, GFP_KERNEL);
    KASSERT(small);
    KEXPECT(!is_vmalloc_addr(small));
    kvfree(small);
    // far beyond what the slab allocator hands out in one piece
    u8 *big = (u8 *)kvzalloc(48UL << 20, GFP_KERNEL);
    KASSERT(big);
    KEXPECT(is_vmalloc_addr(big));
    KEXPECT(big[0] == 0 && big[(48UL << 20) - 1] == 0);
    KEXPECT(fill_and_check(big, 48UL << 20));
    kvfree(big);
    // without the right to sleep there is no vmalloc fallback
    void *nowait = kvmalloc(8192, GFP_NOWAIT | __GFP_NOWARN);
    KEXPECT(!is_vmalloc_addr(nowait));
    kvfree(nowait);
    KEXPECT(kvmalloc(1UL << 31, GFP_KERNEL | __GFP_NOWARN) == nullptr);
}

KTEST(vmalloc_info_lists_areas)
{
    void *p = vmalloc(PAGE_SIZE);
    KASSERT(p);
    static char text[16384];
    seq_buf s;
    seq_buf_init(&s, text, sizeof(text) - 1);
    vmalloc_info_show(&s);
    text[seq_buf_used(&s)] = 0;
    KEXPECT(strstr(text, " pages=1 vmalloc N0=1\n"));
    KEXPECT(strstr(text, "    8192 "));
    vfree(p);
}

KTEST(vmalloc_tlbi_operand_has_no_level_hint)
{
    // the per-page invalidation of a kernel range carries VA[55:12] only:
    // the upper bits of a kernel address in bits 47:44 would be a level
    // hint that does not match the entry, and the entry could stay cached
    static const unsigned long addrs[] = {VMALLOC_START, VMALLOC_END - PAGE_SIZE,
                                          0xffff80000a345000UL};
    for (unsigned long a : addrs) {
        unsigned long arg = tlbi_kernel_page_arg(a);
        KEXPECT((arg >> 44) == 0);
        KEXPECT(arg == ((a & ((1UL << 56) - 1)) >> 12));
    }
}
