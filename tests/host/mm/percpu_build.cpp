// The per-CPU allocator and the simulated services under it: boot memory in
// a host arena, pages from the host page model, and a vmalloc space whose
// pages are really mapped (unmapped pages fault).
#include "percpu_names.h"
#include "../../../mm/percpu-map.cpp"
#include "../../../mm/percpu.cpp"
#include "../../../mm/percpu-vm.cpp"
#include "../../../mm/percpu-first.cpp"
#include "percpu_fixture.h"
#include <host/physmem.h>
#include <host/pages.h>
#include <host/support.h>
#include <sys/mman.h>

// The buffer is 262144 bytes, so any value given to pcpu_test_static_size has to stay within that.
// The default of 87208 does.
char pcpu_test_static[256 << 10];
size_t pcpu_test_static_size = 87208;
unsigned long pcpu_test_vmalloc_total = 0x7bffe8000000UL;

pglist_data *node_data[MAX_NUMNODES];
nodemask_t node_online_map;
int __cond_resched(void) { return 0; }
// The host page model has no nodes here, so nid is ignored and pages come from plain alloc_pages.
page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order) { return alloc_pages(gfp, order); }

// --- boot memory: all of it in the arena ------------------------------------------------

void *pcpu_test_memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}
void pcpu_test_memblock_free(void *ptr, size_t size)
{
    // A null pointer or a zero size returns early, before virt_to_phys has to translate the
    // address.
    if (ptr && size)
        memblock_phys_free(virt_to_phys(ptr), size);
}

// --- the vmalloc space ---------------------------------------------------------------------
// Reserved host address space; a mapped page is readable and writable and
// starts with the content of the page mapped there, anything else faults.

namespace {
constexpr unsigned long VM_SPACE = 1UL << 30;
char *vm_base;
unsigned long vm_top; // areas are handed out downwards and never reused
// Keyed by page-aligned address. Being ordered, it lets pcpu_free_vm_areas look for the first
// mapping at or above an area's start.
std::map<unsigned long, page *> vm_mapped;
// A failure counter of -1 never fails, 0 fails every call, and n > 0 lets n steps succeed and then
// stays at 0.
long vm_areas_live, vm_areas_fail_after = -1, vm_map_fail_after = -1;
}
pcpu_test_vm_stats pcpu_vm_stats;

static void vm_space_init()
{
    if (!vm_base) {
        // PROT_NONE makes any access fault until vmap_pages_range_noflush opens a page, and
        // MAP_NORESERVE keeps the 1 GB from being charged as memory.
        vm_base = (char *)mmap(nullptr, VM_SPACE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                               -1, 0);
        vm_top = (unsigned long)vm_base + VM_SPACE;
    }
}

// Reserves one span for all areas, each at base + offsets[i], so the distances between them are
// exactly those requested. The vm_struct array and its entries are heap memory that
// pcpu_free_vm_areas releases.
vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
    vm_space_init();
    if (vm_areas_fail_after == 0)
        return nullptr;
    if (vm_areas_fail_after > 0)
        vm_areas_fail_after--;
    unsigned long last_end = 0;
    for (int i = 0; i < nr_vms; i++)
        last_end = std::max(last_end, offsets[i] + sizes[i]);
    // Rounds down, so align must be a power of two. With vm_top 0x10000000, last_end 0x5000 and
    // align 0x4000, 0xfffb000 becomes 0xfff8000.
    unsigned long base = (vm_top - last_end) & ~(align - 1);
    if (base < (unsigned long)vm_base)
        return nullptr;
    vm_top = base;
    vm_struct **vms = (vm_struct **)calloc(nr_vms, sizeof(vm_struct *));
    for (int i = 0; i < nr_vms; i++) {
        vms[i] = (vm_struct *)calloc(1, sizeof(vm_struct));
        vms[i]->addr = (void *)(base + offsets[i]);
        vms[i]->size = sizes[i];
        vms[i]->flags = VM_ALLOC;
    }
    vm_areas_live++;
    return vms;
}

void pcpu_free_vm_areas(vm_struct **vms, int nr_vms)
{
    for (int i = 0; i < nr_vms; i++) {
        unsigned long a = (unsigned long)vms[i]->addr;
        // nothing may still be mapped in an area that is given back
        auto it = vm_mapped.lower_bound(a);
        // lower_bound gives the first mapping at or after the area's start, so the area is empty
        // if that mapping does not exist or begins at or past the area's end.
        EXPECT_TRUE(it == vm_mapped.end() || it->first >= a + vms[i]->size) << "mapped page in freed area";
        free(vms[i]);
    }
    free(vms);
    vm_areas_live--;
}

void vm_area_register_early(vm_struct *vm, size_t align)
{
    vm_space_init();
    // The caller owns this vm_struct. Only its address is filled in, and vm_areas_live is not
    // raised.
    vm_top = (vm_top - vm->size) & ~(align - 1);
    vm->addr = (void *)vm_top;
}

// The failure counter runs per page, not per call. On -ENOMEM the pages already mapped stay
// mapped, so the caller has to unmap them.
int vmap_pages_range_noflush(unsigned long addr, unsigned long end, u64 prot, page **pages,
                             unsigned int page_shift)
{
    for (unsigned long a = addr; a < end; a += PAGE_SIZE, pages++) {
        if (vm_map_fail_after == 0)
            return -ENOMEM;
        if (vm_map_fail_after > 0)
            vm_map_fail_after--;
        // Refuses a missing page, and also an address that is already mapped, so a double mapping
        // shows up as an error.
        if (!*pages || vm_mapped.count(a))
            return -ENOMEM;
        vm_mapped[a] = *pages;
        // Access must be opened before the memcpy, which would otherwise fault. The copy is made
        // once: later writes through this address do not reach the page's own memory.
        mprotect((void *)a, PAGE_SIZE, PROT_READ | PROT_WRITE);
        memcpy((void *)a, host_page_mem(*pages), PAGE_SIZE);
        pcpu_vm_stats.mapped++;
    }
    return 0;
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
    // Pages that are not mapped are skipped, so a range with holes is fine and only real
    // unmappings are counted.
    for (unsigned long a = start; a < end; a += PAGE_SIZE) {
        if (vm_mapped.erase(a)) {
            // Drops the old content, so that nothing from this mapping survives in the range once
            // it is closed again.
            madvise((void *)a, PAGE_SIZE, MADV_DONTNEED);
            mprotect((void *)a, PAGE_SIZE, PROT_NONE);
            pcpu_vm_stats.unmapped++;
        }
    }
}

page *vmalloc_to_page(const void *addr)
{
    auto it = vm_mapped.find((unsigned long)addr & PAGE_MASK);
    return it == vm_mapped.end() ? nullptr : it->second;
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end) { pcpu_vm_stats.flushes++; }
// large metadata: heap memory stands for vmalloc memory
void *__vmalloc(unsigned long size, gfp_t gfp) { return kvzalloc(size, gfp); }

void pcpu_populate_pte(unsigned long addr) { pcpu_vm_stats.ptes++; }

bool pcpu_test_is_mapped(const void *addr) { return vm_mapped.count((unsigned long)addr & PAGE_MASK); }
long pcpu_test_vm_areas_live() { return vm_areas_live; }
void pcpu_test_fail_vm_areas_after(long n) { vm_areas_fail_after = n; }
void pcpu_test_fail_vmap_after(long n) { vm_map_fail_after = n; }

// --- fixture support -------------------------------------------------------------------------

namespace {
const memblock_state pristine = memblock;
constexpr phys_addr_t ARENA = 0x40000000;
constexpr size_t ARENA_SIZE = 64 << 20;
char *arena;
pglist_data node0;
}

void pcpu_test_boot_reset(unsigned int nr_cpus)
{
    vm_space_init();
    // The arena is allocated once and kept across resets. Its content is not cleared, so a test
    // may find bytes from an earlier one.
    if (!arena)
        arena = (char *)aligned_alloc(4096, ARENA_SIZE);
    host_physmem_map(ARENA, arena, ARENA_SIZE);
    // Starts from the saved initial state and empties both region lists before the arena is added
    // as the only memory, on node 0.
    memblock = pristine;
    memblock.memory.regions[0] = {0, 0, 0, MAX_NUMNODES};
    memblock.reserved.regions[0] = {0, 0, 0, MAX_NUMNODES};
    memblock_add_node(ARENA, ARENA_SIZE, 0, 0);
    node_data[0] = &node0;
    node_online_map = {};
    node_online_map.bits = 1;
    nr_cpu_ids = nr_cpus;

    // the allocator's boot state
    pcpu_first_chunk = pcpu_reserved_chunk = nullptr;
    pcpu_base_addr = nullptr;
    pcpu_nr_populated = 0;
    pcpu_nr_empty_pop_pages = 0;
    pcpu_atomic_alloc_failed = false;
    pcpu_async_enabled = false;
    pcpu_chosen_fc = PCPU_FC_AUTO;
    pcpu_warn_limit = 10;
    // Freed before the pointer is cleared, since an earlier test may have left the array
    // allocated.
    kvfree(pcpu_staging_pages);
    pcpu_staging_pages = nullptr;
    vm_areas_fail_after = vm_map_fail_after = -1;
    pcpu_vm_stats = {};
    // A recognisable pattern for checking copies of the static area: bytes 0, 1 and 2 are 3, 10
    // and 17, and the sequence repeats every 256 bytes.
    for (int i = 0; i < (int)sizeof(pcpu_test_static); i++)
        pcpu_test_static[i] = (char)(i * 7 + 3);
    pcpu_test_static_size = 87208;
    pcpu_test_vmalloc_total = 0x7bffe8000000UL;
    // Discards earlier log output, so a test reads only what it caused itself.
    host_log_take();
}

phys_addr_t pcpu_test_boot_reserved() { return memblock.reserved.bytes_total; }

// Gives every chunk after the first back (their pages and areas).
void pcpu_test_release_chunks()
{
    spin_lock_irq(&pcpu_lock);
    for (int slot = 0; slot < pcpu_nr_slots; slot++) {
        pcpu_chunk *chunk, *next;
        list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
            // Immutable chunks stay on their lists and keep their pages.
            if (chunk->immutable)
                continue;
            // Unlinked while the lock is still held; the lock is then dropped for the depopulate
            // and destroy work. The saved next pointer is used after that, so no one else may
            // change the lists meanwhile.
            list_del_init(&chunk->list);
            spin_unlock_irq(&pcpu_lock);
            int rs = 0;
            // Walks runs of populated pages: with pages 0, 1 and 4 set it handles [0, 2) and then
            // [4, 5). All must be unmapped before the chunk is destroyed, or the check in
            // pcpu_free_vm_areas fails.
            while ((rs = (int)find_next_bit(chunk->populated, chunk->nr_pages, rs)) < chunk->nr_pages) {
                int re = (int)find_next_zero_bit(chunk->populated, chunk->nr_pages, rs);
                pcpu_depopulate_chunk(chunk, rs, re);
                pcpu_chunk_depopulated(chunk, rs, re);
                rs = re;
            }
            pcpu_destroy_chunk(chunk);
            spin_lock_irq(&pcpu_lock);
        }
    }
    spin_unlock_irq(&pcpu_lock);
    kvfree(pcpu_staging_pages);
    pcpu_staging_pages = nullptr;
}

// Puts back the shared boot-memory state, the physical mapping and the CPU count of 8. The arena
// and the reserved address space remain for the next reset.
void pcpu_test_teardown()
{
    memblock = pristine;
    host_physmem_map(0, nullptr, 0);
    nr_cpu_ids = 8;
}

void panic(const char *fmt, ...)
{
    va_list a;
    va_start(a, fmt);
    vfprintf(stderr, fmt, a);
    va_end(a);
    abort();
}

