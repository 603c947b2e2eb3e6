// The kernel page tables on the running machine: the linear map of all
// memory, the aliases of the kernel image, the permissions of the image
// segments, the fixed window and the W+X check.
#include <ovrel/ktest.h>
#include <ovrel/memblock.h>
#include <ovrel/early_ioremap.h>
#include <ovrel/mm.h>
#include <ovrel/string.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/sections.h>

KTEST(mm_linear_map_reads_boot_memory)
{
    phys_addr_t p = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
    KASSERT(p);
    u64 *v = (u64 *)__va(p);
    KEXPECT((unsigned long)v >= LINEAR_MAP_BASE && (unsigned long)v < PAGE_END);
    KEXPECT(__pa(v) == p);
    KEXPECT(virt_to_phys(v) == p);
    KEXPECT(phys_to_virt(p) == v);
    v[0] = 0x1122334455667788ULL;
    v[511] = ~v[0];
    KEXPECT(((volatile u64 *)v)[511] == 0xeeddccbbaa998877ULL);

    // the same frame through a fixed slot
    __set_fixmap(FIX_EARLY_DEBUG, p, PAGE_KERNEL_RO);
    const volatile u64 *w = (const u64 *)fix_to_virt(FIX_EARLY_DEBUG);
    KEXPECT(w[0] == 0x1122334455667788ULL && w[511] == ~w[0]);
    clear_fixmap(FIX_EARLY_DEBUG);
    KEXPECT(memblock_phys_free(p, PAGE_SIZE) == 0);
}

KTEST(mm_linear_map_covers_all_memory)
{
    phys_addr_t start, end;
    u64 i;
    int ranges = 0;
    for_each_mem_range(i, &start, &end) {
        KEXPECT(kernel_page_present_va((unsigned long)__va(start)));
        KEXPECT(kernel_page_present_va((unsigned long)__va(end - 1)));
        // memory is readable at both ends
        (void)*(volatile u8 *)__va(start);
        (void)*(volatile u8 *)__va(end - 1);
        ranges++;
    }
    KEXPECT(ranges > 0);
    KEXPECT(high_memory == (char *)__va(memblock_end_of_DRAM() - 1) + 1);
    KEXPECT(!kernel_page_present_va((unsigned long)high_memory + (1UL << 30)));
}

KTEST(mm_kernel_image_aliases)
{
    static u64 marker = 0x5a5a0000a5a5ffffULL;
    volatile u64 *alias = (u64 *)__va(__pa_symbol(&marker));
    KEXPECT(*alias == marker);
    marker++;
    KEXPECT(*alias == 0x5a5a0000a5a60000ULL);
    KEXPECT(__pa(&marker) == __pa_symbol(&marker));
    // the text is readable through its linear alias
    KEXPECT(*(volatile u32 *)__va(__pa_symbol(_stext)) == *(volatile u32 *)_stext);
    // the image stays reserved up to the boot tables at its end, which went
    // back to boot memory
    KEXPECT(memblock_is_reserved(__pa_symbol(_stext)));
    KEXPECT(memblock_is_reserved(__pa_symbol(init_pg_dir) - 1));
    KEXPECT(!memblock_is_reserved(__pa_symbol(init_pg_dir)));
    KEXPECT(!memblock_is_reserved(__pa_symbol(init_pg_end) - 1));
    KEXPECT(memblock_is_map_memory(__pa_symbol(_stext)));
}

static char dump_buf[2048];
static size_t dump_len;
static void dump_collect(const char *s)
{
    size_t n = strlen(s);
    if (dump_len + n < sizeof(dump_buf)) {
        memcpy(dump_buf + dump_len, s, n + 1);
        dump_len += n;
    }
}

// The dump line of the page at va.
static const char *dump_page(unsigned long va)
{
    static const ptdump_marker markers[] = {{0, "page"}, {~0UL, nullptr}};
    ptdump_state st = {};
    st.level = -1;
    st.print = dump_collect;
    dump_len = 0;
    dump_buf[0] = 0;
    ptdump_init();
    ptdump_walk(&st, markers, swapper_pg_dir, va & PAGE_MASK, (va & PAGE_MASK) + PAGE_SIZE);
    return dump_buf;
}

extern bool rodata_enabled;

KTEST(mm_kernel_segment_permissions)
{
    // "rodata=off" leaves the text writable on purpose
    if (!rodata_enabled)
        return;
    // text: read-only, executable; data: writable, never executable
    const char *d = dump_page((unsigned long)_stext);
    KEXPECT(strstr(d, " ro x "));
    KEXPECT(strstr(d, " UXN"));
    static u64 data_word = 1;
    d = dump_page((unsigned long)&data_word);
    KEXPECT(strstr(d, " RW NX "));
    d = dump_page((unsigned long)__start_rodata);
    KEXPECT(strstr(d, " NX "));
    // the linear map is never executable
    d = dump_page((unsigned long)__va(__pa_symbol(_stext)));
    KEXPECT(strstr(d, " NX "));
    d = dump_page((unsigned long)__va(memblock_start_of_DRAM()));
    KEXPECT(strstr(d, " RW NX "));
    // the image header is not mapped at all
    KEXPECT(!kernel_page_present_va((unsigned long)_text));
}

KTEST(mm_wx_check_passes)
{
    if (rodata_enabled)
        KEXPECT(ptdump_check_wx());
}

KTEST(mm_device_tree_window_is_read_only)
{
    const u8 *fdt = (const u8 *)get_early_fdt_ptr();
    KASSERT(fdt);
    KEXPECT(fdt[0] == 0xd0 && fdt[1] == 0x0d && fdt[2] == 0xfe && fdt[3] == 0xed);
    const char *d = dump_page((unsigned long)fdt);
    KEXPECT(strstr(d, " ro NX "));
    KEXPECT(strstr(d, "BLK"));
}

KTEST(mm_early_memremap_reads_memory)
{
    phys_addr_t p = memblock_phys_alloc(2 * PAGE_SIZE, PAGE_SIZE);
    KASSERT(p);
    u64 *v = (u64 *)__va(p);
    for (unsigned i = 0; i < 1024; i++)
        v[i] = 0x0101010101010101ULL * (i & 0xff) + i;
    // eight bytes on each side of the page boundary
    const u64 *m = (const u64 *)early_memremap(p + PAGE_SIZE - 8, 16);
    KASSERT(m);
    KEXPECT(m[0] == v[511] && m[1] == v[512]);
    early_memunmap((void *)m, 16);
    static u64 copy[1024];
    copy_from_early_mem(copy, p, sizeof(copy));
    KEXPECT(memcmp(copy, v, sizeof(copy)) == 0);
    KEXPECT(check_early_ioremap_leak() == 0);
    KEXPECT(memblock_phys_free(p, 2 * PAGE_SIZE) == 0);
}

KTEST(mm_direct_map_pages_come_and_go)
{
    // only a linear map built from pages ("rodata=full") can lose one page
    if (!can_set_direct_map())
        return;
    phys_addr_t p = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
    KASSERT(p);
    page *pg = pfn_to_page(p >> PAGE_SHIFT);
    KEXPECT(page_address(pg) == __va(p));
    KEXPECT(kernel_page_present(pg));
    KEXPECT(set_direct_map_invalid_noflush(pg) == 0);
    KEXPECT(!kernel_page_present(pg));
    KEXPECT(set_direct_map_default_noflush(pg) == 0);
    __asm__ volatile("dsb ishst\n tlbi vaale1is, %0\n dsb ish\n isb" ::"r"((unsigned long)__va(p) >> 12)
                     : "memory");
    KEXPECT(kernel_page_present(pg));
    *(volatile u64 *)__va(p) = 42;
    KEXPECT(*(volatile u64 *)__va(p) == 42);
    KEXPECT(memblock_phys_free(p, PAGE_SIZE) == 0);
}
