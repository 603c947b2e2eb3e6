// Areas built on the address space: vmalloc and vfree, vmap, vm_map_ram
// blocks, the vmallocinfo text, vread, the per-CPU chunk areas and early
// registration, with allocation failures injected at every step.
#include "vmalloc_fixture.h"
#include <ovrel/seq_buf.h>
#include <asm/pgtable.h>
#include <ovrel/string.h>
#include <ovrel/mm_types.h>
#include <string>

static std::string info_text()
{
    static char buf[1 << 16];
    seq_buf s;
    seq_buf_init(&s, buf, sizeof(buf));
    vmalloc_info_show(&s);
    return std::string(buf, seq_buf_used(&s));
}

TEST_F(VmallocTest, OnePageAreaHasGuardAndInfoLine)
{
    char *p = (char *)vzalloc(1);
    ASSERT_TRUE(p);
    vm_struct *vm = find_vm_area(p);
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->size, 8192UL);
    EXPECT_EQ(vm->nr_pages, 1u);
    EXPECT_FALSE(vm->flags & VM_UNINITIALIZED);
    EXPECT_EQ(host_vmap_mapped_pages(), 1u);
    EXPECT_EQ(vmalloc_nr_pages(), 1UL);
    EXPECT_EQ(vmalloc_to_page(p), vm->pages[0]);
    EXPECT_EQ(vmalloc_to_page(p + 4096), nullptr); // the guard page

    std::string text = info_text();
    size_t at = text.find(" 8192 ");
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(text.rfind('\n', at) + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find(" pages=1 vmalloc N0=1"), std::string::npos) << line;
    EXPECT_TRUE(vm->caller);

    vfree(p);
    EXPECT_EQ(vmalloc_nr_pages(), 0UL);
    EXPECT_EQ(host_vmap_mapped_pages(), 0u);
    text = info_text();
    EXPECT_NE(text.find(" 8192 unpurged vm_area\n"), std::string::npos) << text;
}

TEST_F(VmallocTest, FreeByInteriorAddressAndBadAddresses)
{
    char *p = (char *)vmalloc(3 * 4096);
    ASSERT_TRUE(p);
    int warnings = host_warnings();
    vfree(p + 1); // not page aligned: refused
    EXPECT_EQ(host_warnings(), warnings + 1);
    EXPECT_NE(host_log_take().find("Trying to vfree() bad address"), std::string::npos);
    EXPECT_TRUE(find_vm_area(p));

    vfree(p + 2 * 4096); // inside the area: frees all of it
    EXPECT_EQ(find_vm_area(p), nullptr);
    vfree(p); // already gone
    EXPECT_EQ(host_warnings(), warnings + 2);
    EXPECT_NE(host_log_take().find("Trying to vfree() nonexistent vm area"), std::string::npos);
    vfree(nullptr);
    EXPECT_EQ(host_warnings(), warnings + 2);
}

TEST_F(VmallocTest, SizeLimits)
{
    EXPECT_EQ(vmalloc(0), nullptr);
    host_log_take();
    EXPECT_EQ(vmalloc((totalram_pages() + 1) * PAGE_SIZE), nullptr);
    EXPECT_NE(host_log_take().find("vmalloc error: size"), std::string::npos);
    EXPECT_EQ(__vmalloc((totalram_pages() + 1) * PAGE_SIZE, GFP_KERNEL | __GFP_NOWARN), nullptr);
    EXPECT_EQ(host_log_take(), "");
    // a size that wraps once the guard page is added is refused, not crashed on
    EXPECT_EQ(get_vm_area(ULONG_MAX & PAGE_MASK, VM_ALLOC), nullptr);
    EXPECT_EQ(vmalloc_array(ULONG_MAX / 2, 3), nullptr);
}

// Every allocation a vmalloc makes (records, page array, pages, mappings)
// fails in turn: each failure gives a clean null and leaves nothing behind.
TEST_F(VmallocTest, EveryFailurePointIsClean)
{
    struct Injector {
        const char *what;
        void (*fail_after)(long);
        void (*stop)();
    } injectors[] = {
        {"kmalloc", [](long n) { host_fail_allocations_after(n); }, [] { host_stop_failing_allocations(); }},
        {"pages", [](long n) { host_pages_fail_after(n); }, [] { host_pages_fail_after(-1); }},
        {"mapping", [](long n) { host_vmap_fail_after(n); }, [] { host_vmap_fail_after(-1); }},
    };
    for (const Injector &inj : injectors) {
        for (long n = 0;; n++) {
            SCOPED_TRACE(std::string(inj.what) + " failing after " + std::to_string(n));
            inj.fail_after(n);
            char *p = (char *)__vmalloc(300 * 4096, GFP_KERNEL | __GFP_NOWARN);
            inj.stop();
            purge_vmap_area_lazy();
            if (p) {
                EXPECT_EQ(host_vmap_mapped_pages(), 300u);
                vfree(p);
                break;
            }
            EXPECT_TRUE(list_empty(&vmap_area_list));
            EXPECT_EQ(host_vmap_mapped_pages(), 0u);
            EXPECT_EQ(host_pages_allocated(), pages_before);
            EXPECT_EQ(vmalloc_nr_pages(), 0UL);
            ASSERT_LT(n, 400);
        }
    }
}

TEST_F(VmallocTest, VmapMapsCallerPagesWithGuard)
{
    page *pages[3];
    for (page *&pg : pages)
        pg = alloc_page(GFP_KERNEL);
    // VM_NO_GUARD is dropped (with a one-time warning)
    char *v = (char *)vmap(pages, 3, VM_MAP | VM_NO_GUARD, PAGE_KERNEL);
    ASSERT_TRUE(v);
    vm_struct *vm = find_vm_area(v);
    EXPECT_EQ(vm->size, 4 * 4096UL);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(vmalloc_to_page(v + i * 4096), pages[i]);
    EXPECT_NE(info_text().find(" vmap\n"), std::string::npos);
    vunmap(v);
    EXPECT_EQ(host_vmap_mapped_pages(), 0u);
    EXPECT_EQ(vmap(pages, (unsigned)totalram_pages() + 1, VM_MAP, PAGE_KERNEL), nullptr);

    // with VM_MAP_PUT_PAGES the area owns pages and array: vfree frees both
    page **owned = (page **)kmalloc(sizeof(pages), GFP_KERNEL);
    memcpy(owned, pages, sizeof(pages));
    v = (char *)vmap(owned, 3, VM_MAP | VM_MAP_PUT_PAGES, PAGE_KERNEL);
    ASSERT_TRUE(v);
    vfree(v);
    EXPECT_EQ(host_pages_allocated(), pages_before);
}

TEST_F(VmallocTest, VmMapRamCarvesBlocks)
{
    page *pages[70];
    for (page *&pg : pages)
        pg = alloc_page(GFP_KERNEL);

    // 3 pages take 4; the next piece starts 4 pages further on
    char *a = (char *)vm_map_ram(pages, 3, NUMA_NO_NODE);
    char *b = (char *)vm_map_ram(pages + 3, 1, NUMA_NO_NODE);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(IS_ALIGNED((unsigned long)a, 4UL << 20));
    EXPECT_EQ(b, a + 4 * 4096);
    EXPECT_EQ(vmalloc_to_page(a + 2 * 4096), pages[2]);
    EXPECT_NE(info_text().find("4194304 vm_map_ram\n"), std::string::npos);

    // 65 pages: an ordinary range, freed lazily
    char *c = (char *)vm_map_ram(pages, 65, NUMA_NO_NODE);
    ASSERT_TRUE(c);
    EXPECT_EQ(vmalloc_to_page(c + 64 * 4096), pages[64]);
    vm_unmap_ram(c, 65);
    EXPECT_EQ(vmalloc_to_page(c), nullptr);
    EXPECT_NE(info_text().find(" 266240 unpurged vm_area"), std::string::npos);

    // count 0 warns and maps nothing
    int warnings = host_warnings();
    EXPECT_EQ(vm_map_ram(pages, 0, NUMA_NO_NODE), nullptr);
    EXPECT_EQ(host_warnings(), warnings + 1);

    // unmapped pieces are dirty: vm_unmap_aliases flushes them with the lazy ranges
    vm_unmap_ram(a, 3);
    unsigned long flushes = host_tlb.flushes;
    vm_unmap_aliases();
    EXPECT_EQ(host_tlb.flushes, flushes + 1);
    EXPECT_LE(host_tlb.start, (unsigned long)a);
    EXPECT_GE(host_tlb.end, (unsigned long)a + 4 * 4096);

    // all mapped pieces gone, unused pages left: the next purge frees the block
    vm_unmap_ram(b, 1);
    EXPECT_NE(find_vmap_area((unsigned long)a), nullptr);
    purge_vmap_area_lazy();
    EXPECT_EQ(find_vmap_area((unsigned long)a), nullptr);
    for (page *pg : pages)
        __free_page(pg);
}

TEST_F(VmallocTest, VmMapRamFullBlockFreedByLastUnmap)
{
    page *pg = alloc_page(GFP_KERNEL);
    page *pages[64];
    for (page *&p : pages)
        p = pg;
    std::vector<char *> pieces;
    for (int i = 0; i < 16; i++) { // 16 x 64 pages fill one block
        pieces.push_back((char *)vm_map_ram(pages, 64, NUMA_NO_NODE));
        ASSERT_TRUE(pieces.back());
    }
    unsigned long block = (unsigned long)pieces[0];
    for (char *p : pieces)
        EXPECT_EQ((unsigned long)p & ~((4UL << 20) - 1), block);
    for (char *p : pieces)
        vm_unmap_ram(p, 64);
    // the block went to the lazy list as a whole
    EXPECT_EQ(find_vmap_area(block), nullptr);
    EXPECT_EQ(ranges(&purge_vmap_area_list).back(), std::make_pair(block, block + (4UL << 20)));
    __free_page(pg);
}

TEST_F(VmallocTest, VreadZeroFillsGapsAndIoAreas)
{
    char *a = (char *)vmalloc(4096);
    char *b = (char *)vmalloc(4096);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b, a + 8192); // a's guard page lies between
    memset(page_address(vmalloc_to_page(a)), 'a', 4096);
    memset(page_address(vmalloc_to_page(b)), 'b', 4096);

    std::vector<char> buf(3 * 4096, 'x');
    EXPECT_EQ(vread(buf.data(), a + 4000, 3 * 4096), 3 * 4096);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[95], 'a');
    EXPECT_EQ(buf[96], 0);             // the guard page of a
    EXPECT_EQ(buf[96 + 4095], 0);
    EXPECT_EQ(buf[96 + 4096], 'b');    // b
    EXPECT_EQ(buf[3 * 4096 - 1], 0);   // past b: filled up to the count
    EXPECT_EQ(vread(buf.data(), b + 8192, 100), 0); // nothing mapped there

    static char device[4096];
    memset(device, 'd', sizeof(device));
    vm_struct *io = get_vm_area(4096, VM_IOREMAP);
    ASSERT_TRUE(io);
    ASSERT_EQ(ioremap_page_range((unsigned long)io->addr, (unsigned long)io->addr + 4096,
                                 (phys_addr_t)(unsigned long)device, PROT_DEVICE_nGnRE), 0);
    EXPECT_EQ(vread(buf.data(), (char *)io->addr, 16), 16);
    EXPECT_EQ(buf[0], 0); // I/O memory is never read
    free_vm_area(io);
    vfree(a);
    vfree(b);
}

TEST_F(VmallocTest, RemapRefusesAreasNotForUsers)
{
    void *p = vmalloc(4096);
    EXPECT_EQ(remap_vmalloc_range_partial(nullptr, 0x10000, p, 0, 4096), -EINVAL);
    void *u = vmalloc_user(4096);
    EXPECT_EQ(remap_vmalloc_range_partial(nullptr, 0x10000, u, 1, 4096), -EINVAL); // past the end
    EXPECT_EQ(remap_vmalloc_range_partial(nullptr, 0x10000, u, 1UL << 60, 4096), -EINVAL);
    EXPECT_EQ(remap_vmalloc_range_partial(nullptr, 0x10001, u, 0, 4096), -EINVAL);
    // the whole-area form checks the same way, over the user area's bounds
    vm_area_struct vma = {};
    vma.vm_start = 0x10000;
    vma.vm_end = 0x11000;
    EXPECT_EQ(remap_vmalloc_range(&vma, p, 0), -EINVAL);
    EXPECT_EQ(remap_vmalloc_range(&vma, u, 1), -EINVAL);
    vma.vm_end = 0x12000; // larger than the buffer
    EXPECT_EQ(remap_vmalloc_range(&vma, u, 0), -EINVAL);
    vfree(p);
    vfree(u);
}

TEST_F(VmallocTest, PcpuAreasAreCongruentAndHigh)
{
    const unsigned long offsets[] = {0, 64UL << 20};
    const size_t sizes[] = {1UL << 20, 1UL << 20};
    vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 2, 1UL << 20);
    ASSERT_TRUE(vms);
    EXPECT_EQ((char *)vms[1]->addr - (char *)vms[0]->addr, 64L << 20);
    EXPECT_EQ(vms[0]->size, 1UL << 20);
    EXPECT_TRUE(vms[0]->flags & VM_ALLOC);
    // as high as the range allows
    EXPECT_EQ((unsigned long)vms[1]->addr + (1UL << 20), VMALLOC_END & ~((1UL << 20) - 1));
    EXPECT_EQ(find_vm_area(vms[1]->addr), vms[1]);

    // a second set takes the highest base left: it interleaves with the first
    vm_struct **more = pcpu_get_vm_areas(offsets, sizes, 2, 1UL << 20);
    ASSERT_TRUE(more);
    EXPECT_EQ((char *)more[1]->addr - (char *)more[0]->addr, 64L << 20);
    EXPECT_EQ((unsigned long)more[1]->addr, (unsigned long)vms[1]->addr - (1UL << 20));
    check_invariants();
    pcpu_free_vm_areas(more, 2);
    pcpu_free_vm_areas(vms, 2);

    // too large for the range
    const unsigned long far[] = {0, VMALLOC_END - VMALLOC_START};
    int warnings = host_warnings();
    EXPECT_EQ(pcpu_get_vm_areas(far, sizes, 2, 1UL << 20), nullptr);
    EXPECT_EQ(host_warnings(), warnings + 1);

    for (long n = 0;; n++) {
        host_fail_allocations_after(n);
        vm_struct **v = pcpu_get_vm_areas(offsets, sizes, 2, 1UL << 20);
        host_stop_failing_allocations();
        if (v) {
            pcpu_free_vm_areas(v, 2);
            break;
        }
        EXPECT_TRUE(list_empty(&vmap_area_list));
        ASSERT_LT(n, 20);
    }
}

TEST_F(VmallocTest, EarlyRegistrationFindsGaps)
{
    // replay boot: areas before vmalloc_init live on the early list only
    vm_struct *saved = vmlist;
    vmlist = nullptr;
    vmap_initialized = false;
    vm_struct fixed = {}, first = {}, second = {};
    fixed.addr = (void *)(VMALLOC_START + (1UL << 20));
    fixed.size = 1UL << 20;
    vm_area_add_early(&fixed);
    first.size = 8192;
    vm_area_register_early(&first, 4096);
    second.size = 2UL << 20;
    vm_area_register_early(&second, 1UL << 20);
    EXPECT_EQ((unsigned long)first.addr, VMALLOC_START);
    EXPECT_EQ((unsigned long)second.addr, VMALLOC_START + (2UL << 20)); // above fixed
    EXPECT_EQ(vmlist, &first);
    EXPECT_EQ(first.next, &fixed);
    EXPECT_EQ(fixed.next, &second);
    vmap_initialized = true;
    vmlist = saved;
}
