// Memory areas of a real address space: mmap, munmap, brk, merging and
// splitting, bad input, duplication at fork and teardown, run by the test
// thread on an address space it adopts for the duration of a case.
#include <ovrel/ktest.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/irqflags.h>
#include <ovrel/string.h>
#include <asm/sysreg.h>
#include <asm/memory.h>

extern "C" u64 reserved_pg_dir[];
void arch_pick_mmap_layout_for(mm_struct *mm, unsigned long rlim_stack_cur, bool randomize, bool compat,
                               bool legacy_personality);

namespace {

// The test thread runs on a fresh address space (top-down layout, no
// randomisation) and gives it back at the end of the case.
struct adopted_mm {
    mm_struct *mm;
    mm_struct *old_mm, *old_active;
    adopted_mm()
    {
        mm = mm_alloc();
        if (!mm)
            return;
        mm->start_brk = mm->brk = 0x10000000UL;
        arch_pick_mmap_layout_for(mm, 8UL << 20, false, false, false);
        local_irq_disable();
        old_mm = current->mm;
        old_active = current->active_mm;
        current->mm = mm;
        local_irq_enable();
    }
    // Leaves the address space: the user half walks the empty table again
    // before the last reference goes.
    void release()
    {
        if (!mm)
            return;
        local_irq_disable();
        current->mm = old_mm;
        current->active_mm = old_active ? old_active : &init_mm;
        write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
        __asm__ __volatile__("isb" ::: "memory");
        local_irq_enable();
        mmput(mm);
        mm = nullptr;
    }
    ~adopted_mm() { release(); }
};

constexpr unsigned long A = 0x200000000UL; // a fixed place far from the mmap base
constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long PRIV = MAP_PRIVATE | MAP_ANONYMOUS;

long map_at(unsigned long addr, unsigned long len, unsigned long prot = RW, unsigned long flags = PRIV | MAP_FIXED)
{
    return (long)vm_mmap(nullptr, addr, len, prot, flags, 0);
}

int areas(mm_struct *mm, unsigned long *starts = nullptr, unsigned long *ends = nullptr, int max = 0)
{
    int n = 0;
    mmap_read_lock(mm);
    vm_area_struct *vma;
    VMA_ITERATOR(vmi, mm, 0);
    for_each_vma(vmi, vma) {
        if (n < max) {
            starts[n] = vma->vm_start;
            ends[n] = vma->vm_end;
        }
        n++;
    }
    mmap_read_unlock(mm);
    return n;
}

} // namespace

KTEST(vma_map_merges_neighbours)
{
    adopted_mm a;
    KASSERT(a.mm);
    KEXPECT(map_at(A, 2 * P) == (long)A);
    KEXPECT(map_at(A + 4 * P, 2 * P) == (long)(A + 4 * P));
    KEXPECT(a.mm->map_count == 2);
    // the gap between two compatible areas joins all three
    KEXPECT(map_at(A + 2 * P, 2 * P) == (long)(A + 2 * P));
    unsigned long s[4], e[4];
    KEXPECT(areas(a.mm, s, e, 4) == 1 && a.mm->map_count == 1);
    KEXPECT(s[0] == A && e[0] == A + 6 * P);
    KEXPECT(a.mm->total_vm == 6 && a.mm->data_vm == 6);
    // different protection: no merge
    KEXPECT(map_at(A + 6 * P, P, PROT_READ) == (long)(A + 6 * P));
    KEXPECT(a.mm->map_count == 2);
    // a locked neighbour does not merge either
    KEXPECT(map_at(A - P, P, RW, PRIV | MAP_FIXED | MAP_LOCKED) == (long)(A - P));
    KEXPECT(a.mm->map_count == 3 && a.mm->locked_vm == 1);
}

KTEST(vma_munmap_splits)
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, 8 * P) == (long)A);
    KEXPECT(vm_munmap(A + 3 * P, 2 * P) == 0);
    unsigned long s[4], e[4];
    KEXPECT(areas(a.mm, s, e, 4) == 2 && a.mm->map_count == 2);
    KEXPECT(s[0] == A && e[0] == A + 3 * P && s[1] == A + 5 * P && e[1] == A + 8 * P);
    KEXPECT(a.mm->total_vm == 6);
    // nothing mapped there: 0
    KEXPECT(vm_munmap(A + 3 * P, 2 * P) == 0);
    // across the hole: trims both areas
    KEXPECT(vm_munmap(A + 2 * P, 4 * P) == 0);
    KEXPECT(areas(a.mm, s, e, 4) == 2);
    KEXPECT(e[0] == A + 2 * P && s[1] == A + 6 * P);

    // at the map-count limit a middle unmap (two splits) is refused, a tail
    // unmap is not
    int saved = sysctl_max_map_count;
    sysctl_max_map_count = a.mm->map_count;
    KEXPECT(vm_munmap(A + 7 * P, 0) == -EINVAL);
    KASSERT(map_at(A + 16 * P, 8 * P) == (long)(A + 16 * P));
    sysctl_max_map_count = a.mm->map_count;
    KEXPECT(vm_munmap(A + 18 * P, P) == -ENOMEM);
    KEXPECT(vm_munmap(A + 23 * P, P) == 0);
    sysctl_max_map_count = saved;
}

KTEST(vma_fixed_noreplace)
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, 4 * P, PROT_READ) == (long)A);
    KEXPECT(map_at(A + P, P, RW, PRIV | MAP_FIXED_NOREPLACE) == -EEXIST);
    KEXPECT(a.mm->map_count == 1);
    // MAP_FIXED replaces the middle: three areas
    KEXPECT(map_at(A + P, P, RW) == (long)(A + P));
    KEXPECT(a.mm->map_count == 3 && a.mm->total_vm == 4);
    // a hint that collides is moved elsewhere without error
    long r = (long)vm_mmap(nullptr, A, P, RW, PRIV, 0);
    KEXPECT(r > 0 && (unsigned long)r != A);
}

KTEST(vma_bad_input)
{
    adopted_mm a;
    KASSERT(a.mm);
    struct {
        unsigned long addr, len, prot, flags, off;
        long want;
    } cases[] = {
        {A, 0, RW, PRIV | MAP_FIXED, 0, -EINVAL},                   // zero length
        {0, ~0UL - 100, RW, PRIV, 0, -ENOMEM},                      // rounds past the top
        {0, P, RW, MAP_ANONYMOUS | MAP_SHARED_VALIDATE, 0, -EINVAL}, // anonymous validate
        {0, P, RW, MAP_ANONYMOUS, 0, -EINVAL},                      // no map type
        {0, P, RW, PRIV, 100, -EINVAL},                             // unaligned offset
        {0, 2 * P, RW, PRIV, ~0UL - P + 1, -EINVAL},                // offset + length wraps
        {A + 1, P, RW, PRIV | MAP_FIXED, 0, -EINVAL},               // unaligned fixed
        {0, P, RW, MAP_PRIVATE, 0, -EBADF},                         // no descriptors yet
        {0, P, RW, PRIV | MAP_FIXED, 0, -EPERM},                    // below mmap_min_addr
    };
    for (auto &c : cases) {
        long r = c.flags == MAP_PRIVATE ? (long)ksys_mmap_pgoff(c.addr, c.len, c.prot, c.flags, 3, 0)
                                        : (long)vm_mmap(nullptr, c.addr, c.len, c.prot, c.flags, c.off);
        if (r != c.want)
            pr_err("vma_bad_input: addr %lx len %lx flags %lx off %lx: %ld, want %ld\n", c.addr, c.len,
                   c.flags, c.off, r, c.want);
        KEXPECT(r == c.want);
    }
    KEXPECT(vm_munmap(A + 1, P) == -EINVAL);
    KEXPECT(vm_munmap(A, 0) == -EINVAL);
    KEXPECT(vm_munmap(TASK_SIZE - P, 2 * P) == -EINVAL);
    KEXPECT(a.mm->map_count == 0 && a.mm->total_vm == 0);
}

KTEST(vma_brk_up_and_down)
{
    adopted_mm a;
    KASSERT(a.mm);
    unsigned long base = a.mm->start_brk;
    KEXPECT(ksys_brk(0) == base);
    KEXPECT(ksys_brk(base - P) == base); // below the start: refused
    KEXPECT(ksys_brk(base + 3 * P + 10) == base + 3 * P + 10);
    unsigned long s[2], e[2];
    KEXPECT(areas(a.mm, s, e, 2) == 1 && s[0] == base && e[0] == base + 4 * P);
    // within the same page only the recorded break moves
    KEXPECT(ksys_brk(base + 3 * P + 1) == base + 3 * P + 1);
    KEXPECT(areas(a.mm, s, e, 2) == 1 && e[0] == base + 4 * P);
    // growing again extends the same area
    KEXPECT(ksys_brk(base + 6 * P) == base + 6 * P);
    KEXPECT(areas(a.mm, s, e, 2) == 1 && e[0] == base + 6 * P);
    KEXPECT(ksys_brk(base + P) == base + P);
    KEXPECT(areas(a.mm, s, e, 2) == 1 && e[0] == base + P && a.mm->total_vm == 1);
    // a stack above: the break stays a page plus the guard gap away
    unsigned long top = base + 64 * P + stack_guard_gap;
    KASSERT(map_at(top, P, RW, PRIV | MAP_FIXED | MAP_GROWSDOWN) == (long)top);
    KEXPECT(ksys_brk(top - P) == base + P);
    KEXPECT(ksys_brk(top - P - stack_guard_gap) == top - P - stack_guard_gap);
    KEXPECT(ksys_brk(base) == base);
    KEXPECT(a.mm->map_count == 1);
}

KTEST(vma_find_and_guard_gap)
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, P) == (long)A);
    KASSERT(map_at(A + 16 * P, P) == (long)(A + 16 * P));
    mmap_read_lock(a.mm);
    KEXPECT(find_vma(a.mm, A + 17 * P) == nullptr);
    vm_area_struct *v = find_vma(a.mm, A + 2 * P);
    KEXPECT(v && v->vm_start == A + 16 * P);
    vm_area_struct *prev = nullptr;
    v = find_vma_prev(a.mm, A + 2 * P, &prev);
    KEXPECT(v && v->vm_start == A + 16 * P && prev && prev->vm_start == A);
    KEXPECT(find_vma_intersection(a.mm, A + P, A + 16 * P) == nullptr);
    mmap_read_unlock(a.mm);

    // a stack area right below the mmap base: a top-down search keeps the
    // guard gap below it
    unsigned long stack = (a.mm->mmap_base - 64 * P) & PAGE_MASK;
    KASSERT(map_at(stack, 64 * P, RW, PRIV | MAP_FIXED | MAP_GROWSDOWN) == (long)stack);
    long r = (long)vm_mmap(nullptr, 0, P, RW, PRIV, 0);
    KEXPECT(r > 0 && (unsigned long)r + P <= stack - stack_guard_gap);
    KEXPECT(a.mm->stack_vm == 64);
}

namespace {
int closes;
void count_close(vm_area_struct *) { closes++; }
const vm_operations_struct counting_ops = {.close = count_close};
} // namespace

KTEST(vma_exit_mmap_frees_every_area)
{
    adopted_mm a;
    KASSERT(a.mm);
    closes = 0;
    for (int i = 0; i < 40; i++) {
        mmap_write_lock(a.mm);
        vm_area_struct *v = vm_area_alloc(a.mm);
        if (v) {
            v->vm_start = A + (unsigned long)i * 2 * P;
            v->vm_end = v->vm_start + P;
            v->vm_flags = VM_READ | VM_MAYREAD | VM_DONTEXPAND;
            v->vm_ops = &counting_ops;
            v->vm_page_prot = vm_get_page_prot(v->vm_flags);
            if (insert_vm_struct(a.mm, v))
                vm_area_free(v);
        }
        mmap_write_unlock(a.mm);
    }
    KEXPECT(a.mm->map_count == 40);
    // overlapping insert is refused
    mmap_write_lock(a.mm);
    vm_area_struct *v = vm_area_alloc(a.mm);
    KEXPECT(v);
    if (v) {
        v->vm_start = A;
        v->vm_end = A + P;
        KEXPECT(insert_vm_struct(a.mm, v) == -ENOMEM);
        vm_area_free(v);
    }
    mmap_write_unlock(a.mm);
    KASSERT(map_at(A + 200 * P, 32 * P) == (long)(A + 200 * P));
    a.release();
    KEXPECT(closes == 40);
}

KTEST(vma_dup_mmap_copies_areas)
{
    adopted_mm a;
    KASSERT(a.mm);
    KASSERT(map_at(A, 4 * P) == (long)A);
    KASSERT(map_at(A + 8 * P, 2 * P, PROT_READ) == (long)(A + 8 * P));
    KASSERT(map_at(A + 16 * P, 2 * P, RW, PRIV | MAP_FIXED | MAP_LOCKED) == (long)(A + 16 * P));
    mmap_write_lock(a.mm);
    vm_area_struct *nocopy = find_vma(a.mm, A + 8 * P);
    nocopy->vm_flags |= VM_DONTCOPY;
    mmap_write_unlock(a.mm);

    mm_struct *child = dup_mm(current, a.mm);
    KASSERT(child);
    KEXPECT(child->map_count == 2);
    KEXPECT(child->total_vm == a.mm->total_vm - 2);
    unsigned long s[4], e[4];
    KEXPECT(areas(child, s, e, 4) == 2);
    KEXPECT(s[0] == A && e[0] == A + 4 * P && s[1] == A + 16 * P);
    mmap_read_lock(child);
    vm_area_struct *locked = find_vma(child, A + 16 * P);
    KEXPECT(locked && !(locked->vm_flags & VM_LOCKED));
    mmap_read_unlock(child);
    mmput(child);
}

KTEST(vma_flag_names)
{
    char buf[64];
    KEXPECT(vma_flags_format(buf, sizeof(buf), VM_READ | VM_WRITE | VM_GROWSDOWN | VM_ACCOUNT) ==
            strlen("read|write|growsdown|account"));
    KEXPECT(strcmp(buf, "read|write|growsdown|account") == 0);
    KEXPECT(vma_flags_format(buf, sizeof(buf), VM_UFFD_MINOR | VM_ARCH_1) == strlen("arch_1|uffd_minor"));
}
