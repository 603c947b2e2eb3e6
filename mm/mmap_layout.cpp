// Where new mappings go: the layout of an address space (bottom-up or
// top-down below the stack, randomised), the free-range search of the area
// tree with the stack guard gap, and the placement dispatcher.
#include "vma_internal.h"
#include <ovrel/init.h>
#include <ovrel/kstrtox.h>
#include <ovrel/random.h>
#include <asm/ptrace.h>

// The gap kept below a grows-down area: 256 pages.
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;
// The lowest address a hint, a top-down search or a growing stack may use. The separate limit
// below is applied by get_unmapped_area to the final address, fixed ones included.
unsigned long mmap_min_addr = 4096;
unsigned long dac_mmap_min_addr = 4096;
int sysctl_legacy_va_layout;
int randomize_va_space = 2;
// Counts of random bits, applied to page numbers. With 4 KiB pages, 18 bits spread the base over 1
// GiB and 11 bits over 8 MiB.
int mmap_rnd_bits = 18;
int mmap_rnd_compat_bits = 11;
const int mmap_rnd_bits_min = 18, mmap_rnd_bits_max = 33;
const int mmap_rnd_compat_bits_min = 11, mmap_rnd_compat_bits_max = 16;

// "stack_guard_gap=": a page count; stored only when the whole text is a
// number.
int __init cmdline_parse_stack_guard_gap(char *p)
{
    unsigned long val;
    // A missing or malformed value leaves the default gap in place.
    if (!p || kstrtoul(p, 10, &val))
        return 0;
    // The text \"16\" gives 64 KiB with 4 KiB pages, and \"0\" removes the gap.
    stack_guard_gap = val << PAGE_SHIFT;
    return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

static int __init disable_randmaps(char *s)
{
    randomize_va_space = 0;
    return 1;
}
__setup("norandmaps", disable_randmaps);

unsigned long vm_start_gap(const vm_area_struct *vma)
{
    unsigned long vm_start = vma->vm_start;
    if (vma->vm_flags & VM_GROWSDOWN) {
        vm_start -= stack_guard_gap;
        // Subtracting the gap from a low start wraps to a huge value. An area at 0x80000 with a 1
        // MiB gap is thus reported as starting at 0.
        if (vm_start > vma->vm_start)
            vm_start = 0;
    }
    return vm_start;
}

// ---- the free-range search -------------------------------------------------------------------

static unsigned long unmapped_area(mm_struct *mm, vm_unmapped_area_info *info)
{
    // Searching for align_mask extra bytes guarantees room for an aligned start wherever the hole
    // begins. The sum is checked for wrapping.
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return (unsigned long)-ENOMEM;
    unsigned long low_limit = info->low_limit;
    MA_STATE(mas, &mm->mm_mt, 0, 0);
retry:
    if (mas_empty_area(&mas, low_limit, info->high_limit - 1, length))
        return (unsigned long)-ENOMEM;
    {
        unsigned long gap = mas.index;
        // Moves the start up to the wanted alignment. For a hole at 0x13000 with mask 0xffff and
        // offset 0, 0xd000 is added, giving 0x20000.
        gap += (info->align_offset - gap) & info->align_mask;
        vm_area_struct *tmp = (vm_area_struct *)mas_next(&mas, ~0UL);
        if (tmp && (tmp->vm_flags & VM_GROWSDOWN)) {
            // The tree knows nothing of guard gaps, so a hole it reports may reach into the gap of
            // the stack above. The search then resumes past that stack.
            if (vm_start_gap(tmp) < gap + length - 1) {
                low_limit = tmp->vm_end;
                mas_reset(&mas);
                goto retry;
            }
        } else {
            tmp = (vm_area_struct *)mas_prev(&mas, 0);
            // The area below may also claim space beyond its end; the search then restarts from
            // the end of that claim. The iterator has been moved by the neighbour lookups, so it
            // is reset first.
            if (tmp && vm_end_gap(tmp) > gap) {
                low_limit = vm_end_gap(tmp);
                mas_reset(&mas);
                goto retry;
            }
        }
        return gap;
    }
}

static unsigned long unmapped_area_topdown(mm_struct *mm, vm_unmapped_area_info *info)
{
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return (unsigned long)-ENOMEM;
    unsigned long high_limit = info->high_limit;
    MA_STATE(mas, &mm->mm_mt, 0, 0);
retry:
    // high_limit shrinks on each retry and may reach 0, as vm_start_gap clamps there. Testing it
    // first keeps high_limit - 1 from wrapping.
    if (high_limit <= info->low_limit ||
        mas_empty_area_rev(&mas, info->low_limit, high_limit - 1, length))
        return (unsigned long)-ENOMEM;
    {
        // The range is placed at the top of the hole and then rounded down. With the hole ending
        // at 0x4ffff, length 0x3000 and mask 0xffff, 0x4d000 becomes 0x40000; the extra length
        // searched for keeps that inside the hole.
        unsigned long gap = mas.last + 1 - info->length;
        gap -= (gap - info->align_offset) & info->align_mask;
        unsigned long gap_end = mas.last;
        vm_area_struct *tmp = (vm_area_struct *)mas_next(&mas, ~0UL);
        if (tmp && (tmp->vm_flags & VM_GROWSDOWN)) {
            // The hole runs into the guard gap of the stack above, so the next try must end where
            // that gap begins.
            if (vm_start_gap(tmp) <= gap_end) {
                high_limit = vm_start_gap(tmp);
                mas_reset(&mas);
                goto retry;
            }
        } else {
            tmp = (vm_area_struct *)mas_prev(&mas, 0);
            // The chosen start falls in space the lower area claims past its end, so the search
            // continues beneath that area.
            if (tmp && vm_end_gap(tmp) > gap) {
                high_limit = tmp->vm_start;
                mas_reset(&mas);
                goto retry;
            }
        }
        return gap;
    }
}

unsigned long mm_unmapped_area(mm_struct *mm, vm_unmapped_area_info *info)
{
    if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
        return unmapped_area_topdown(mm, info);
    return unmapped_area(mm, info);
}

unsigned long vm_unmapped_area(vm_unmapped_area_info *info) { return mm_unmapped_area(current->mm, info); }

// The hint fits: inside the task, above the minimum, and clear of the
// neighbours' gaps.
static bool hint_fits(mm_struct *mm, unsigned long addr, unsigned long len)
{
    // The caller has already ensured that len is below the task size, so the subtraction cannot
    // wrap. Writing it this way also avoids overflow in addr + len.
    if (mm_task_size(mm) - len < addr || addr < mmap_min_addr)
        return false;
    mmap_assert_locked(mm);
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_prev(mm, addr, &prev);
    return (!vma || addr + len <= vm_start_gap(vma)) && (!prev || addr >= vm_end_gap(prev));
}

// What both searches decide before searching: a request longer than the
// space fails, a fixed address stands, and a hint that fits is taken.
// Answers true with the result in *result when the search is not needed.
static bool unmapped_area_decided(mm_struct *mm, unsigned long addr, unsigned long len,
                                  unsigned long flags, unsigned long *result)
{
    if (len > mm_task_size(mm) - mmap_min_addr) {
        *result = (unsigned long)-ENOMEM;
        return true;
    }
    // A fixed address is passed on without looking for existing areas. get_unmapped_area still
    // checks its range and alignment.
    if (flags & MAP_FIXED) {
        *result = addr;
        return true;
    }
    if (addr) {
        // Hints round up, so 0x1234 becomes 0x2000. One in the last page of the number range wraps
        // to 0 and is turned down by the minimum-address test.
        addr = PAGE_ALIGN(addr);
        if (hint_fits(mm, addr, len)) {
            *result = addr;
            return true;
        }
    }
    return false;
}

unsigned long mm_get_unmapped_area_bottomup(mm_struct *mm, unsigned long addr, unsigned long len,
                                            unsigned long flags)
{
    unsigned long task_size = mm_task_size(mm), result;
    if (unmapped_area_decided(mm, addr, len, flags, &result))
        return result;
    vm_unmapped_area_info info = {};
    info.length = len;
    // In this layout mmap_base is the lower end of the search; the top-down variant uses the same
    // field as its upper end.
    info.low_limit = mm->mmap_base;
    info.high_limit = task_size;
    return mm_unmapped_area(mm, &info);
}

unsigned long mm_get_unmapped_area_topdown(mm_struct *mm, unsigned long addr, unsigned long len,
                                           unsigned long flags)
{
    unsigned long task_size = mm_task_size(mm), result;
    if (unmapped_area_decided(mm, addr, len, flags, &result))
        return result;
    vm_unmapped_area_info info = {};
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.length = len;
    info.low_limit = max(PAGE_SIZE, mmap_min_addr);
    info.high_limit = mm->mmap_base;
    // A found address is page aligned, whereas -ENOMEM has low bits set, so testing the page
    // offset tells the two apart.
    addr = mm_unmapped_area(mm, &info);
    // a top-down failure falls back to a bottom-up search over the whole task
    if (addr & ~PAGE_MASK) {
        info.flags = 0;
        // The second search starts at a quarter of the task size and may go above mmap_base, up to
        // the task's end. A 256 TiB task would be searched from 64 TiB.
        info.low_limit = task_size / 4;
        info.high_limit = task_size;
        addr = mm_unmapped_area(mm, &info);
    }
    return addr;
}

unsigned long arch_get_unmapped_area(file *filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags)
{
    return mm_get_unmapped_area_bottomup(current->mm, addr, len, flags);
}

unsigned long arch_get_unmapped_area_topdown(file *filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    return mm_get_unmapped_area_topdown(current->mm, addr, len, flags);
}

unsigned long get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags)
{
    mm_struct *mm = current->mm;
    unsigned long task_size = mm_task_size(mm);
    // This test also keeps task_size - len below from wrapping.
    if (len > task_size)
        return (unsigned long)-ENOMEM;
    auto get_area = mm->get_unmapped_area ? mm->get_unmapped_area : arch_get_unmapped_area;
    // FIXME: a file's own placement operation once files exist; anonymous
    // shared requests use the shared-memory placement once tmpfs exists
    // (with pgoff 0).
    if (!filp && (flags & MAP_TYPE) == MAP_SHARED)
        pgoff = 0;
    addr = get_area(filp, addr, len, pgoff, flags);
    // Errors must leave first: seen as an unsigned address, a negative errno would fail the range
    // test and come back as -ENOMEM whatever it was.
    if (IS_ERR_VALUE(addr))
        return addr;
    if (addr > task_size - len)
        return (unsigned long)-ENOMEM;
    if (addr & ~PAGE_MASK)
        return (unsigned long)-EINVAL;
    // FIXME: security_mmap_addr once the security framework exists; the
    // minimum address is enforced here meanwhile.
    if (addr < dac_mmap_min_addr)
        return (unsigned long)-EPERM;
    return addr;
}

// ---- layout and randomisation -------------------------------------------------------------------

static bool task_is_32bit(void)
{
    return compat_user_mode(task_pt_regs(current));
}

unsigned long arch_mmap_rnd(void)
{
    unsigned long rnd;
    if (task_is_32bit())
        rnd = get_random_u64() & ((1UL << mmap_rnd_compat_bits) - 1);
    else
        rnd = get_random_u64() & ((1UL << mmap_rnd_bits) - 1);
    return rnd << PAGE_SHIFT;
}

#define MIN_GAP (128UL << 20)
// These masks count pages. randomize_stack_top draws the stack shift from them, and the layout
// reserves the same maximum, so a shifted stack keeps its room above the mmap base.
#define STACK_RND_MASK_64 0x3ffffUL
#define STACK_RND_MASK_32 0x7ffUL

// Pure layout arithmetic: the mmap base for a stack limit, a random offset
// and the task's stack top.
unsigned long mmap_base_for(unsigned long stack_top, unsigned long rlim_stack_cur, unsigned long random,
                            unsigned long stack_rnd_pages)
{
    unsigned long gap = rlim_stack_cur;
    unsigned long pad = stack_guard_gap + (stack_rnd_pages << PAGE_SHIFT);
    unsigned long max_gap = stack_top / 6 * 5;
    // The padding is added unless it would wrap. An 8 MiB limit with a 1 MiB guard and no stack
    // randomisation gives 9 MiB, which is then raised to 128 MiB.
    if (gap + pad > gap)
        gap += pad;
    if (gap < MIN_GAP)
        gap = MIN_GAP;
    else if (gap > max_gap)
        gap = max_gap;
    // The random offset comes off after the clamping, so it widens the distance below the stack
    // and does not eat into the gap.
    return PAGE_ALIGN(stack_top - gap - random);
}

void arch_pick_mmap_layout_for(mm_struct *mm, unsigned long rlim_stack_cur, bool randomize, bool compat,
                               bool legacy_personality)
{
    unsigned long random = randomize ? arch_mmap_rnd() : 0;
    unsigned long task_size = compat ? TASK_SIZE_32 : TASK_SIZE_64;
    unsigned long stack_top = compat ? STACK_TOP_32 : STACK_TOP_64;
    mm->task_size = task_size;
    // An unlimited stack gives no finite gap to reserve, so it gets the bottom-up layout, as do
    // the two legacy switches.
    if (legacy_personality || rlim_stack_cur == RLIM_INFINITY || sysctl_legacy_va_layout) {
        mm->mmap_base = task_size / 4 + random;
        mm->get_unmapped_area = arch_get_unmapped_area;
    } else {
        unsigned long rnd_pages = randomize ? (compat ? STACK_RND_MASK_32 : STACK_RND_MASK_64) : 0;
        // The base and the search function must be set as a pair, since each search reads
        // mmap_base as a different end of its range.
        mm->mmap_base = mmap_base_for(stack_top, rlim_stack_cur, random, rnd_pages);
        mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    }
    mm->mmap_legacy_base = task_size / 4 + random;
}

void arch_pick_mmap_layout(mm_struct *mm, const struct rlimit *rlim_stack)
{
    arch_pick_mmap_layout_for(mm, rlim_stack->rlim_cur, (current->flags & PF_RANDOMIZE) != 0, task_is_32bit(),
                              (current->personality & VMA_ADDR_COMPAT_LAYOUT) != 0);
}

unsigned long randomize_stack_top(unsigned long stack_top)
{
    unsigned long random_variable = 0;
    if (current->flags & PF_RANDOMIZE) {
        random_variable = (unsigned long)get_random_u64();
        random_variable &= task_is_32bit() ? STACK_RND_MASK_32 : STACK_RND_MASK_64;
        random_variable <<= PAGE_SHIFT;
    }
    // Both terms are multiples of the page size, so the result stays aligned and at or below the
    // aligned top.
    return PAGE_ALIGN(stack_top) - random_variable;
}

unsigned long randomize_page(unsigned long start, unsigned long range)
{
    // Aligning the start shortens the range so that its end stays put. Start 0x1800 with range
    // 0x3000 becomes 0x2000 with 0x2800, which holds two whole pages: the result is 0x2000 or
    // 0x3000.
    if (start & ~PAGE_MASK) {
        range -= PAGE_ALIGN(start) - start;
        start = PAGE_ALIGN(start);
    }
    // The range is cut where start + range would wrap past the top of the address space.
    if (start > ~0UL - range)
        range = ~0UL - start;
    range >>= PAGE_SHIFT;
    // Less than one page leaves nothing to choose from, and the modulo below must not divide by
    // zero.
    if (range == 0)
        return start;
    // The remainder is taken before the shift, so the draw is a page number and not a byte offset.
    return start + ((unsigned long)get_random_u64() % range << PAGE_SHIFT);
}

unsigned long arch_randomize_brk(mm_struct *mm)
{
    // The heap start moves up by less than 32 MiB for a 32-bit task and less than 1 GiB otherwise.
    return randomize_page(mm->brk, task_is_32bit() ? 32UL << 20 : 1UL << 30);
}

bool vma_is_stack_for_current(vm_area_struct *vma)
{
    unsigned long sp = task_pt_regs(current)->sp;
    if (task_is_32bit())
        sp = task_pt_regs(current)->regs[13];
    // The upper bound is inclusive because the stack pointer of an empty stack equals the area's
    // end.
    return vma->vm_start <= sp && sp <= vma->vm_end;
}
