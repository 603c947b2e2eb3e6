// Walkers over user address spaces the tests build. The page-table dump:
// what it reports for a partly faulted PTE table, for holes, for a block
// entry at the middle level, and the closing call. The write-protect and
// clean walks over a memory file mapped shared twice: what they change,
// count and record, and that a write after write-protection faults again.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/ptdump.h>
#include <ovrel/rmap.h>
#include <ovrel/mapping_dirty.h>
#include <ovrel/shmem_fs.h>
#include <ovrel/file.h>
#include <ovrel/err.h>
#include <ovrel/sched.h>
#include <ovrel/irqflags.h>
#include <asm/pgtable.h>
#include <asm/sysreg.h>
#include <asm/memory.h>
#include "ktest_mm.h"


namespace {

constexpr unsigned long A = 0x200000000UL; // PMD-aligned
constexpr unsigned long P = PAGE_SIZE;

struct note {
    unsigned long addr;
    int level;
    u64 val;
};

struct recorder {
    ptdump_request req;
    note notes[600];
    int n;
    int levels[5];
    bool locked_at_close;
    mm_struct *mm;
};

void rec_page(ptdump_request *req, unsigned long addr, int level, u64 val)
{
    auto *r = reinterpret_cast<recorder *>(req);
    if (level == -1)
        r->locked_at_close = rwsem_is_locked(&r->mm->mmap_lock);
    if (r->n < 600)
        r->notes[r->n] = {addr, level, val};
    r->n++;
}

void rec_level(ptdump_request *req, int level, u64 val)
{
    auto *r = reinterpret_cast<recorder *>(req);
    if (level >= 0 && level < 5)
        r->levels[level]++;
}

void dump(recorder *r, mm_struct *mm, const ptdump_span *spans)
{
    *r = {};
    r->req = {.note_page = rec_page, .note_level = rec_level, .ranges = spans};
    r->mm = mm;
    ptdump_walk_pgd(&r->req, mm, nullptr);
}

// The entry value of addr read through follow_pte.
u64 pte_value(mm_struct *mm, unsigned long addr) __no_thread_safety_analysis
{
    u64 *ptep;
    spinlock *ptl;
    u64 v = 0;
    mmap_read_lock(mm);
    if (follow_pte(mm, addr, &ptep, &ptl) == 0) {
        v = READ_ONCE(*ptep);
        spin_unlock(ptl);
    }
    mmap_read_unlock(mm);
    return v;
}

// Faults the page of addr in for writing, as a user write would.
bool touch(mm_struct *mm, unsigned long addr) __no_thread_safety_analysis
{
    page *pg = nullptr;
    mmap_read_lock(mm);
    long got = get_user_pages_remote(mm, addr, 1, GUP_WRITE, &pg, nullptr, nullptr);
    mmap_read_unlock(mm);
    if (got != 1)
        return false;
    put_page(pg);
    return true;
}

bool upte_dirty_at(mm_struct *mm, unsigned long addr)
{
    u64 v = pte_value(mm, addr);
    return (v & PTE_DIRTY) || ((v & PTE_WRITE) && !(v & PTE_RDONLY));
}

u64 *pmd_slot(mm_struct *mm, unsigned long addr)
{
    u64 pgd = READ_ONCE(mm->pgd[pgd_index(addr)]);
    u64 *pud = (u64 *)phys_to_virt(pgd & PTE_ADDR_MASK) + pud_index(addr);
    return (u64 *)phys_to_virt(READ_ONCE(*pud) & PTE_ADDR_MASK) + pmd_index(addr);
}

} // namespace

static recorder rec; // too big for the kernel stack

KTEST(mm_walk_ptdump_reports_leaves_and_holes_in_order)
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT((long)vm_mmap(nullptr, A, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                          0) == (long)A);
    KASSERT(touch(a.mm, A + P) && touch(a.mm, A + 2 * P));
    u64 v1 = pte_value(a.mm, A + P), v2 = pte_value(a.mm, A + 2 * P);
    KASSERT(v1 && v2);

    // one populated PTE table, then the empty middle slot after it
    const ptdump_span spans[] = {{A, A + 2 * PMD_SIZE}, {0, 0}};
    dump(&rec, a.mm, spans);
    KEXPECT(rec.n == 512 + 1 + 1);
    bool ordered = true, slots_ok = true;
    for (int i = 0; i < 512; i++) {
        const note &n = rec.notes[i];
        u64 want = i == 1 ? v1 : i == 2 ? v2 : 0;
        slots_ok &= n.addr == A + i * P && n.level == 4 && n.val == want;
        if (i)
            ordered &= n.addr > rec.notes[i - 1].addr;
    }
    KEXPECT(ordered);
    KEXPECT(slots_ok); // empty slots come as level-4 entries, not holes
    KEXPECT(rec.notes[512].addr == A + PMD_SIZE && rec.notes[512].level == 3 && rec.notes[512].val == 0);
    KEXPECT(rec.notes[513].addr == 0 && rec.notes[513].level == -1 && rec.notes[513].val == 0);
    KEXPECT(!rec.locked_at_close);
    KEXPECT(rec.levels[0] == 1 && rec.levels[1] == 1 && rec.levels[2] == 1 && rec.levels[3] == 1);
    KEXPECT(rec.levels[4] == 512);

    // spans are walked in order and the list ends at the first empty span
    const ptdump_span two[] = {{A + 2 * P, A + 3 * P}, {A, A + P}, {A, A}, {A + P, A + 2 * P}};
    dump(&rec, a.mm, two);
    KEXPECT(rec.n == 3);
    KEXPECT(rec.notes[0].addr == A + 2 * P && rec.notes[0].val == v2);
    KEXPECT(rec.notes[1].addr == A && rec.notes[1].val == 0);
    KEXPECT(rec.notes[2].level == -1);

    // an empty first span walks nothing: only the closing call
    const ptdump_span none[] = {{A, A}, {A, A + P}};
    dump(&rec, a.mm, none);
    KEXPECT(rec.n == 1 && rec.notes[0].level == -1 && rec.notes[0].addr == 0);
}

KTEST(mm_walk_ptdump_block_entry_is_one_leaf)
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT((long)vm_mmap(nullptr, A, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) ==
            (long)A);
    KASSERT(touch(a.mm, A));

    // A made-inaccessible block in the empty middle slot after the table:
    // present for the dump, never used by the MMU.
    u64 *slot = pmd_slot(a.mm, A + PMD_SIZE);
    KASSERT(READ_ONCE(*slot) == 0);
    const u64 block = 0x40000000UL | PMD_PRESENT_INVALID | PTE_AF | PMD_TYPE_SECT;
    const u64 fake = block & ~PTE_VALID;
    WRITE_ONCE(*slot, fake);

    const ptdump_span spans[] = {{A + PMD_SIZE, A + 3 * PMD_SIZE}, {0, 0}};
    dump(&rec, a.mm, spans);
    WRITE_ONCE(*slot, 0);
    KEXPECT(rec.n == 3);
    KEXPECT(rec.notes[0].addr == A + PMD_SIZE && rec.notes[0].level == 3 && rec.notes[0].val == fake);
    KEXPECT(rec.notes[1].addr == A + 2 * PMD_SIZE && rec.notes[1].level == 3 && rec.notes[1].val == 0);
    KEXPECT(rec.levels[4] == 0); // nothing below the block was visited
    KEXPECT(rec.notes[2].level == -1);
}

namespace {

unsigned long map_file(file *f, unsigned long addr, unsigned long pages, unsigned long pgoff, int flags)
{
    return vm_mmap(f, addr, pages * P, PROT_READ | PROT_WRITE, flags | MAP_FIXED, pgoff * P);
}

} // namespace

KTEST(mm_walk_dirty_clean_and_write_protect_shared_file)
{
    adopted_mm a;
    KASSERT(a.mm);
    file *f = shmem_kernel_file_setup("dirty", 4 * P, 0);
    KASSERT(!IS_ERR(f));
    address_space *mapping = f->f_mapping;
    const unsigned long S1 = A, S2 = A + 16 * P;
    KASSERT(map_file(f, S1, 4, 0, MAP_SHARED) == S1);
    KASSERT(map_file(f, S2, 4, 0, MAP_SHARED) == S2);
    fput(f);
    // pages 0 and 2 written through the first mapping, page 2 through both
    KASSERT(touch(a.mm, S1) && touch(a.mm, S1 + 2 * P) && touch(a.mm, S2 + 2 * P));
    KASSERT(upte_dirty_at(a.mm, S1) && upte_dirty_at(a.mm, S2 + 2 * P));

    // entries are counted, pages recorded once
    unsigned long bits[1] = {0}, start = 0, end = 0;
    KEXPECT(clean_record_shared_mapping_range(mapping, 0, 4, 0, bits, &start, &end) == 3);
    KEXPECT(bits[0] == 0b101 && start == 0 && end == 3);
    const unsigned long written[] = {S1, S1 + 2 * P, S2 + 2 * P};
    bool clean = true, writable = true;
    for (unsigned long addr : written) {
        u64 v = pte_value(a.mm, addr);
        clean &= !(v & PTE_DIRTY) && (v & PTE_RDONLY);
        writable &= (v & PTE_WRITE) != 0;
    }
    KEXPECT(clean);
    KEXPECT(writable);

    // nothing written since: nothing cleaned, the caller's range kept, an
    // empty one coming back as (nr, 0)
    bits[0] = 0;
    KEXPECT(clean_record_shared_mapping_range(mapping, 0, 4, 0, bits, &start, &end) == 0);
    KEXPECT(bits[0] == 0 && start == 0 && end == 3);
    start = end = 0;
    KEXPECT(clean_record_shared_mapping_range(mapping, 0, 4, 0, bits, &start, &end) == 0);
    KEXPECT(start == 4 && end == 0);

    // write protection takes every writable entry, once
    KEXPECT(wp_shared_mapping_range(mapping, 0, 4) == 3);
    bool readonly = true;
    for (unsigned long addr : written)
        readonly &= !(pte_value(a.mm, addr) & PTE_WRITE);
    KEXPECT(readonly);
    KEXPECT(wp_shared_mapping_range(mapping, 0, 4) == 0);

    // the next write faults and makes the entry writable and dirty again;
    // a clean then records it against a bitmap offset
    KASSERT(touch(a.mm, S2 + 3 * P));
    KASSERT(touch(a.mm, S1 + 2 * P));
    u64 v = pte_value(a.mm, S1 + 2 * P);
    KEXPECT((v & PTE_WRITE) && upte_dirty_at(a.mm, S1 + 2 * P));
    bits[0] = 0;
    start = end = 0;
    KEXPECT(clean_record_shared_mapping_range(mapping, 2, 2, 2, bits, &start, &end) == 2);
    KEXPECT(bits[0] == 0b11 && start == 0 && end == 2);
}

KTEST(mm_walk_dirty_stops_at_private_mapping)
{
    adopted_mm a;
    KASSERT(a.mm);
    file *f = shmem_kernel_file_setup("dirty", 4 * P, 0);
    KASSERT(!IS_ERR(f));
    address_space *mapping = f->f_mapping;
    // the private area covers offsets 0-1 and comes first in the file's tree
    KASSERT(map_file(f, A, 2, 0, MAP_PRIVATE) == A);
    KASSERT(map_file(f, A + 16 * P, 3, 1, MAP_SHARED) == A + 16 * P);
    fput(f);
    KASSERT(touch(a.mm, A) && touch(a.mm, A + 17 * P));
    u64 priv = pte_value(a.mm, A);

    KEXPECT(wp_shared_mapping_range(mapping, 0, 4) == 0);
    KEXPECT(pte_value(a.mm, A + 17 * P) & PTE_WRITE);
    KEXPECT(wp_shared_mapping_range(mapping, 2, 2) == 1);
    KEXPECT(!(pte_value(a.mm, A + 17 * P) & PTE_WRITE));
    KEXPECT(pte_value(a.mm, A) == priv);
    // an offset no area maps
    unsigned long bits[1] = {0}, start = 0, end = 0;
    KEXPECT(clean_record_shared_mapping_range(mapping, 8, 4, 8, bits, &start, &end) == 0);
    KEXPECT(start == 4 && end == 0 && bits[0] == 0);
}
