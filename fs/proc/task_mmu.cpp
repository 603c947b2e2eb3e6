// The memory-map files of a process: "maps" and "smaps" (one entry per
// memory area), "smaps_rollup" (the sums), "pagemap" (one 64-bit word per
// virtual page) and "clear_refs" (resets accessed state or the peak
// resident size); and the memory summaries of "status" and "statm".
#include "pid_files.h"

#include <ovrel/capability.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/gfp.h>
#include <ovrel/kernel.h>
#include <ovrel/kstrtox.h>
#include <ovrel/mm.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/pagemap.h>
#include <ovrel/pagewalk.h>
#include <ovrel/ptrace.h>
#include <ovrel/rmap.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "task_mmu_format.h"

// ---- summaries for "status" and "statm" ----

static unsigned long clamp_counter(long v) { return v < 0 ? 0 : (unsigned long)v; }

void task_mem(seq_file *m, mm_struct *mm)
{
    // The counters are signed, and a negative one taken as unsigned would print as an enormous
    // size, hence the clamping to 0.
    unsigned long anon = clamp_counter(get_mm_counter(mm, MM_ANONPAGES));
    unsigned long file = clamp_counter(get_mm_counter(mm, MM_FILEPAGES));
    unsigned long shmem = clamp_counter(get_mm_counter(mm, MM_SHMEMPAGES));
    unsigned long swap = clamp_counter(get_mm_counter(mm, MM_SWAPENTS));
    unsigned long total_rss = anon + file + shmem;
    // the peaks are raised lazily: the current value may be above them
    unsigned long hiwater_vm = max(mm->hiwater_vm, mm->total_vm);
    unsigned long hiwater_rss = max(mm->hiwater_rss, total_rss);
    // Rounded outwards to whole pages: with 4 KiB pages, code from 0x401234 to 0x403010 counts as
    // 0x401000 to 0x404000, which is 12 kB.
    unsigned long text = PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
    // The cap keeps the subtraction for lib from wrapping below zero.
    text = min(text, mm->exec_vm << PAGE_SHIFT);
    unsigned long lib = (mm->exec_vm << PAGE_SHIFT) - text;
    unsigned long ptes = clamp_counter(atomic_long_read(&mm->pgtables_bytes));
    // Converts pages to kB by a shift: with 4 KiB pages the shift is 2, so 3 pages print as 12.
    // The byte values text, lib and ptes are shifted down by 10 instead and do not go through
    // here.
    auto kb = [&](const char *label, unsigned long pages) {
        seq_put_decimal_ull_width(m, label, pages << (PAGE_SHIFT - 10), 8);
        seq_puts(m, " kB\n");
    };
    kb("VmPeak:\t", hiwater_vm);
    kb("VmSize:\t", mm->total_vm);
    kb("VmLck:\t", mm->locked_vm);
    kb("VmPin:\t", (unsigned long)atomic64_read(&mm->pinned_vm));
    kb("VmHWM:\t", hiwater_rss);
    kb("VmRSS:\t", total_rss);
    kb("RssAnon:\t", anon);
    kb("RssFile:\t", file);
    kb("RssShmem:\t", shmem);
    kb("VmData:\t", mm->data_vm);
    kb("VmStk:\t", mm->stack_vm);
    seq_put_decimal_ull_width(m, "VmExe:\t", text >> 10, 8);
    seq_puts(m, " kB\n");
    seq_put_decimal_ull_width(m, "VmLib:\t", lib >> 10, 8);
    seq_puts(m, " kB\n");
    seq_put_decimal_ull_width(m, "VmPTE:\t", ptes >> 10, 8);
    seq_puts(m, " kB\n");
    kb("VmSwap:\t", swap);
    // FIXME: the huge-page usage line comes with huge-table pages' accounting.
}

// All results are in pages, not in kB as in task_mem. File and shared-memory pages count as shared
// even if only this process maps them, and resident is that sum plus the anonymous pages.
unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident)
{
    *shared = clamp_counter(get_mm_counter(mm, MM_FILEPAGES)) + clamp_counter(get_mm_counter(mm, MM_SHMEMPAGES));
    *text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
    *data = mm->data_vm + mm->stack_vm;
    *resident = *shared + clamp_counter(get_mm_counter(mm, MM_ANONPAGES));
    return mm->total_vm;
}

// ---- the area listings ----

struct proc_maps_private {
    // Kept so that every read can look the task up again instead of holding it while the file is
    // open.
    inode *inode;
    // Also tells m_stop what to undo: when non-null, the mmap lock and a user reference on mm are
    // held too.
    task_struct *task; // held between start and stop of one read
    mm_struct *mm;     // the record, pinned from open
    // Valid only under the mmap lock, so m_start sets it up anew for each read.
    vma_iterator iter;
};

// Moves the iterator and records the position together, so the position always matches the area
// about to be shown.
static vm_area_struct *proc_get_vma(proc_maps_private *priv, loff_t *ppos)
{
    vm_area_struct *vma = vma_next(&priv->iter);
    if (vma)
        *ppos = (loff_t)vma->vm_start;
    else
        *ppos = -2;
    return vma;
}

// The position is the start address of the next area to show; -2 means
// past the last area and -1 the end, so a listing resumes by address even
// when areas change between reads.
static void *m_start(seq_file *m, loff_t *ppos) __no_thread_safety_analysis // released in m_stop
{
    proc_maps_private *priv = (proc_maps_private *)m->private_data;
    unsigned long last_addr = (unsigned long)*ppos;
    if (last_addr == -1UL)
        return nullptr;
    priv->task = get_proc_task(priv->inode);
    if (!priv->task)
        return ERR_PTR(-ESRCH);
    mm_struct *mm = priv->mm;
    // The pin from open keeps only the record alive. The areas need a user reference, which cannot
    // be had once the address space is gone; the listing then ends without an error.
    if (!mm || !mmget_not_zero(mm)) {
        put_task_struct(priv->task);
        priv->task = nullptr;
        return nullptr;
    }
    // A fatal signal can end the wait for the lock. Everything taken so far is undone here, and
    // the cleared task keeps m_stop from releasing it a second time.
    if (mmap_read_lock_killable(mm)) {
        mmput(mm);
        put_task_struct(priv->task);
        priv->task = nullptr;
        return ERR_PTR(-EINTR);
    }
    // Returns with the lock and both references held; task is set, so m_stop releases them.
    if (last_addr == -2UL)
        return nullptr;
    // The search begins at an address and not at a remembered area. If the area at 0x5000 was
    // unmapped since the last read, the listing goes on with the next one above it.
    vma_iter_init(&priv->iter, mm, last_addr);
    return proc_get_vma(priv, ppos);
}

static void *m_next(seq_file *m, void *v, loff_t *ppos)
{
    if (*ppos == -2) {
        *ppos = -1;
        return nullptr;
    }
    return proc_get_vma((proc_maps_private *)m->private_data, ppos);
}

static void m_stop(seq_file *m, void *v) __no_thread_safety_analysis // taken in m_start
{
    proc_maps_private *priv = (proc_maps_private *)m->private_data;
    // seq_file calls stop even when start returned null or an error, so there may be nothing to
    // release.
    if (!priv->task)
        return;
    mmap_read_unlock(priv->mm);
    mmput(priv->mm);
    put_task_struct(priv->task);
    priv->task = nullptr;
}

// Shared by "maps" and "smaps", which differ only in ops. A null mm is accepted here and gives an
// empty listing.
static int proc_maps_open(inode *inode, file *file, const seq_operations *ops, int psize)
{
    proc_maps_private *priv = (proc_maps_private *)__seq_open_private(file, ops, psize);
    if (!priv)
        return -ENOMEM;
    priv->inode = inode;
    priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
    if (IS_ERR(priv->mm)) {
        int err = (int)PTR_ERR(priv->mm);
        // Not proc_map_release, because priv->mm holds an error code at this point and must not
        // reach mmdrop.
        seq_release_private(inode, file);
        return err;
    }
    return 0;
}

static int proc_map_release(inode *inode, file *file)
{
    seq_file *seq = (seq_file *)file->private_data;
    proc_maps_private *priv = (proc_maps_private *)seq->private_data;
    // Drops the pin from open; the user reference of each read was already returned in m_stop.
    if (priv->mm)
        mmdrop(priv->mm);
    return seq_release_private(inode, file);
}

// The name of an area without a file: what its operations call it, or
// the heap or stack it holds.
static const char *vma_plain_name(vm_area_struct *vma)
{
    if (vma->vm_ops && vma->vm_ops->name) {
        const char *name = vma->vm_ops->name(vma);
        if (name)
            return name;
    }
    mm_struct *mm = vma->vm_mm;
    if (!mm)
        return "[vdso]";
    // Tests for overlap, not containment, so each piece of a heap that is split into several areas
    // gets the name. With start_brk 0x6000 and brk 0x9000, an area from 0x7000 to 0x8000 matches.
    if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
        return "[heap]";
    if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
        return "[stack]";
    return nullptr;
}

static void show_map_vma(seq_file *m, vm_area_struct *vma)
{
    file *f = vma->vm_file;
    // Zeroed, so an area without a file shows device, inode and offset as 0.
    map_line_header h = {};
    h.start = vma->vm_start;
    h.end = vma->vm_end;
    h.flags = vma->vm_flags;
    if (f) {
        const struct inode *inode = file_inode(f);
        h.dev_major = MAJOR(inode->i_sb->s_dev);
        h.dev_minor = MINOR(inode->i_sb->s_dev);
        h.ino = inode->i_ino;
        // The offset is kept in pages and shown in bytes, and it is widened before the shift so
        // that no high bits are lost. With 4 KiB pages, 3 becomes 0x3000.
        h.pgoff = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
    }
    char line[MAP_LINE_HEADER_MAX];
    size_t len = format_map_line_header(line, sizeof(line), &h);
    // Must come before the header is written: it marks the column up to which seq_pad later fills,
    // so that the names line up.
    seq_setwidth(m, MAP_LINE_NAME_COLUMN);
    (void)seq_write(m, line, len);
    if (f) {
        seq_pad(m, ' ');
        seq_file_path(m, f, "\n");
    } else {
        const char *name = vma_plain_name(vma);
        if (name) {
            seq_pad(m, ' ');
            seq_puts(m, name);
        }
    }
    seq_putc(m, '\n');
}

static int show_map(seq_file *m, void *v)
{
    show_map_vma(m, (vm_area_struct *)v);
    return 0;
}

static const seq_operations proc_pid_maps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_map,
};

static int pid_maps_open(inode *inode, file *file)
{
    return proc_maps_open(inode, file, &proc_pid_maps_op, sizeof(proc_maps_private));
}

const file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = pid_maps_open,
    .release = proc_map_release,
};

// ---- memory-use counters ----

static void smaps_page_accumulate(mem_use_counters *mss, page *page, unsigned long size, unsigned long pss,
                                  bool dirty, bool locked, bool is_private)
{
    // pss and its parts are scaled by PSS_SHIFT, while size is in plain bytes; the two must not be
    // mixed. The page goes to exactly one of anonymous, shared-memory and file, so these three add
    // up to pss.
    folio *f = page_folio(page);
    mss->pss += pss;
    if (folio_test_anon(f))
        mss->pss_anon += pss;
    else if (folio_test_swapbacked(f))
        mss->pss_shmem += pss;
    else
        mss->pss_file += pss;
    if (locked)
        mss->pss_locked += pss;
    // A page is dirty if this mapping wrote to it or if its folio is already marked, perhaps
    // through another mapping.
    if (dirty || folio_test_dirty(f)) {
        mss->pss_dirty += pss;
        if (is_private)
            mss->private_dirty += size;
        else
            mss->shared_dirty += size;
    } else {
        if (is_private)
            mss->private_clean += size;
        else
            mss->shared_clean += size;
    }
}

// Adds one mapped page to the totals. resident takes the full size however many processes map the
// page; only the pss fields take a share.
static void smaps_account(mem_use_counters *mss, page *page, bool young, bool dirty, bool locked)
{
    folio *f = page_folio(page);
    unsigned long size = PAGE_SIZE;
    if (folio_test_anon(f)) {
        mss->anonymous += size;
        // Anonymous memory without swap backing that is still clean can simply be dropped under
        // memory pressure, which is what lazyfree counts.
        if (!folio_test_swapbacked(f) && !dirty && !folio_test_dirty(f))
            mss->lazyfree += size;
    }
    mss->resident += size;
    if (young || folio_test_referenced(f))
        mss->referenced += size;
    // one reference: nobody else can map it, whatever the map count says
    if (page_count(page) == 1) {
        smaps_page_accumulate(mss, page, size, size << PSS_SHIFT, dirty, locked, true);
        return;
    }
    // A map count of 1 makes the page private, 2 or more makes it shared.
    int mapcount = page_mapcount(page);
    smaps_page_accumulate(mss, page, size, smaps_pss_share(size, mapcount), dirty, locked, mapcount < 2);
}

static int smaps_pte_entry(u64 *pte, unsigned long addr, unsigned long next, page_walk *walk)
{
    mem_use_counters *mss = (mem_use_counters *)walk->private_;
    vm_area_struct *vma = walk->vma;
    // Read once, so that all tests below judge the same value even if the entry changes meanwhile.
    u64 ptent = READ_ONCE(*pte);
    bool locked = vma->vm_flags & VM_LOCKED;
    if (pte_present(ptent)) {
        page *page = vm_normal_page(vma, addr, ptent);
        // Null for special mappings that have no ordinary page behind them; those are left out of
        // the counters.
        if (page)
            smaps_account(mss, page, pte_young(ptent), pte_dirty(ptent), locked);
    } else if (!pte_none(ptent)) {
        // FIXME: the share of a swap slot used by several address spaces
        // comes with the swap slots' use counts; each counts as unshared.
        mss->swap += PAGE_SIZE;
        // Scaled like every pss value, unlike the plain byte count just above.
        mss->swap_pss += (u64)PAGE_SIZE << PSS_SHIFT;
    }
    return 0;
}

static const page_walk_ops smaps_walk_ops = {
    .pte_entry = smaps_pte_entry,
};

// FIXME: swapped-out pages of shared-memory files and transparent huge
// pages come with those subsystems; neither exists yet.
static void smap_gather_stats(vm_area_struct *vma, mem_use_counters *mss, unsigned long start)
{
    (void)walk_page_range_vma(vma, start ? start : vma->vm_start, vma->vm_end, &smaps_walk_ops, mss);
}

static void __show_smap(seq_file *m, const mem_use_counters *mss, bool rollup)
{
    char buf[1024];
    size_t len = format_smap_counters(buf, sizeof(buf), mss, rollup);
    (void)seq_write(m, buf, len);
}

static int show_smap(seq_file *m, void *v)
{
    vm_area_struct *vma = (vm_area_struct *)v;
    mem_use_counters mss = {};
    // A start of 0 stands for the whole area. The counters are local and zeroed, so if seq_file
    // repeats this call with a larger buffer nothing is counted twice.
    smap_gather_stats(vma, &mss, 0);
    show_map_vma(m, vma);
    seq_put_decimal_ull_width(m, "Size:           ", (vma->vm_end - vma->vm_start) >> 10, 8);
    // Each label first finishes the line before it with " kB", which is why one more " kB" follows
    // the last number.
    seq_put_decimal_ull_width(m, " kB\nKernelPageSize: ", PAGE_SIZE >> 10, 8);
    seq_put_decimal_ull_width(m, " kB\nMMUPageSize:    ", PAGE_SIZE >> 10, 8);
    seq_puts(m, " kB\n");
    __show_smap(m, &mss, false);
    // no transparent huge pages on this kernel
    seq_printf(m, "THPeligible:    %d\n", 0);
    char flags[64 * 3 + 16];
    size_t len = format_vma_flags(flags, sizeof(flags), vma->vm_flags);
    (void)seq_write(m, flags, len);
    return 0;
}

static const seq_operations proc_pid_smaps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_smap,
};

static int pid_smaps_open(inode *inode, file *file)
{
    return proc_maps_open(inode, file, &proc_pid_smaps_op, sizeof(proc_maps_private));
}

const file_operations proc_pid_smaps_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = pid_smaps_open,
    .release = proc_map_release,
};

// ---- "smaps_rollup" ----

static int show_smaps_rollup(seq_file *m, void *v) __no_thread_safety_analysis // the lock is yielded mid-walk
{
    // A single_open file has no start and stop steps, so this function takes and releases the
    // task, the user reference and the lock itself.
    proc_maps_private *priv = (proc_maps_private *)m->private_data;
    mm_struct *mm = priv->mm;
    priv->task = get_proc_task(priv->inode);
    if (!priv->task)
        return -ESRCH;
    int ret = 0;
    if (!mm || !mmget_not_zero(mm)) {
        // Unlike m_start, a missing address space is reported as an error here, not as an empty
        // result.
        ret = -ESRCH;
        goto out_put_task;
    }
    ret = mmap_read_lock_killable(mm);
    if (ret)
        goto out_put_mm;
    {
        mem_use_counters mss = {};
        unsigned long vma_start = 0, last_vma_end = 0;
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct *vma = vma_next(&vmi);
        if (unlikely(!vma))
            goto empty_set;
        // The start of the first area and the end of the last one form the range in the header
        // line.
        vma_start = vma->vm_start;
        do {
            smap_gather_stats(vma, &mss, 0);
            last_vma_end = vma->vm_end;
            // a waiting writer gets the lock between areas; the walk then
            // resumes where it stopped, gathering a grown area's new part only
            if (mmap_lock_is_contended(mm)) {
                // The iterator must not carry its place in the area tree across the unlock, as a
                // writer may change that tree meanwhile. Only the address last_vma_end is carried
                // over.
                vma_iter_init(&vmi, mm, last_vma_end);
                mmap_read_unlock(mm);
                ret = mmap_read_lock_killable(mm);
                // The lock is not held at this point, so the jump goes past the unlock.
                if (ret)
                    goto out_put_mm;
                vma_iter_init(&vmi, mm, last_vma_end);
                vma = vma_next(&vmi);
                if (!vma)
                    break;
                // The area found now reaches across the point where the walk stopped. If
                // 0x1000-0x3000 was counted and has since grown to 0x5000, only 0x3000-0x5000 is
                // added, so no page is counted twice.
                if (vma->vm_start < last_vma_end) {
                    if (vma->vm_end > last_vma_end) {
                        smap_gather_stats(vma, &mss, last_vma_end);
                        last_vma_end = vma->vm_end;
                    }
                    // In a do-while loop this goes to the condition, which fetches the next area.
                    continue;
                }
                // an area starting later: gathered by the loop as usual
                smap_gather_stats(vma, &mss, 0);
                last_vma_end = vma->vm_end;
            }
        } while ((vma = vma_next(&vmi)) != nullptr);

    // Also reached with no area at all, when the range and all counters are still zero.
    empty_set:
        map_line_header h = {};
        h.start = vma_start;
        h.end = last_vma_end;
        char line[MAP_LINE_HEADER_MAX];
        size_t len = format_map_line_header(line, sizeof(line), &h);
        seq_setwidth(m, MAP_LINE_NAME_COLUMN);
        (void)seq_write(m, line, len);
        seq_pad(m, ' ');
        seq_puts(m, "[rollup]\n");
        __show_smap(m, &mss, true);
        mmap_read_unlock(mm);
    }
// The labels undo the steps in reverse order, and the successful path runs through them as well.
out_put_mm:
    mmput(mm);
out_put_task:
    put_task_struct(priv->task);
    priv->task = nullptr;
    return ret;
}

static int smaps_rollup_open(inode *inode, file *file)
{
    // single_open stores only the pointer, so this block is freed by hand, both on failure here
    // and in smaps_rollup_release.
    proc_maps_private *priv = (proc_maps_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    int ret = single_open(file, show_smaps_rollup, priv);
    if (ret)
        goto out_free;
    priv->inode = inode;
    priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
    if (IS_ERR(priv->mm)) {
        ret = (int)PTR_ERR(priv->mm);
        // Undoes single_open but leaves priv alone, which is then freed at out_free.
        single_release(inode, file);
        goto out_free;
    }
    return 0;
out_free:
    kfree(priv);
    return ret;
}

static int smaps_rollup_release(inode *inode, file *file)
{
    seq_file *seq = (seq_file *)file->private_data;
    // Must be read before single_release, which frees the seq_file it comes from.
    proc_maps_private *priv = (proc_maps_private *)seq->private_data;
    if (priv->mm)
        mmdrop(priv->mm);
    kfree(priv);
    return single_release(inode, file);
}

const file_operations proc_pid_smaps_rollup_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = smaps_rollup_open,
    .release = smaps_rollup_release,
};

// ---- "clear_refs" ----

struct clear_refs_private {
    int type;
};

// Returning 1 skips the whole area and 0 walks its pages. CLEAR_REFS_ANON passes over areas with a
// file and CLEAR_REFS_MAPPED those without; CLEAR_REFS_ALL leaves out only raw frame mappings.
static int clear_refs_test_walk(unsigned long start, unsigned long end, page_walk *walk)
{
    clear_refs_private *cp = (clear_refs_private *)walk->private_;
    vm_area_struct *vma = walk->vma;
    if (vma->vm_flags & VM_PFNMAP)
        return 1;
    if (cp->type == CLEAR_REFS_ANON && vma->vm_file)
        return 1;
    if (cp->type == CLEAR_REFS_MAPPED && !vma->vm_file)
        return 1;
    return 0;
}

static int clear_refs_pte_entry(u64 *pte, unsigned long addr, unsigned long next, page_walk *walk)
{
    u64 ptent = READ_ONCE(*pte);
    if (!pte_present(ptent))
        return 0;
    // Without an ordinary page there is no referenced flag to reset, so the entry is left as it
    // is.
    page *page = vm_normal_page(walk->vma, addr, ptent);
    if (!page)
        return 0;
    if (pte_young(ptent))
        set_pte_at(walk->mm, addr, pte, pte_mkold(ptent));
    // smaps counts a page as referenced if either the entry is young or its folio carries this
    // flag, so both have to go.
    clear_bit(PG_referenced, &page_folio(page)->page.flags);
    return 0;
}

static const page_walk_ops clear_refs_walk_ops = {
    .pte_entry = clear_refs_pte_entry,
    .test_walk = clear_refs_test_walk,
};

// Parses the number first and looks up the task only once it is valid. The mmap lock is taken for
// writing, which keeps out page walks and area changes that hold the same lock.
static ssize_t clear_refs_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    char buffer[24] = {};
    // Twelve bytes are enough for the longest int, the 11 characters of "-2147483648", and a
    // newline. The zeroed buffer is larger, so the text always has its end byte.
    size_t n = min(count, (size_t)12);
    if (copy_from_user(buffer, buf, n))
        return -EFAULT;
    int itype;
    int rv = kstrtoint(strim(buffer), 10, &itype);
    if (rv < 0)
        return rv;
    // CLEAR_REFS_LAST is itself not a valid value; it only bounds the range.
    if (itype < CLEAR_REFS_ALL || itype >= CLEAR_REFS_LAST)
        return -EINVAL;
    task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    mm_struct *mm = get_task_mm(task);
    // A task without an address space has nothing to reset, and the write still succeeds.
    if (mm) {
        if (mmap_write_lock_killable(mm)) {
            // The negative code travels in the unsigned count and regains its sign in the cast at
            // the return.
            count = (size_t)-EINTR;
            goto out_mm;
        }
        if (itype == CLEAR_REFS_MM_HIWATER_RSS) {
            // The present resident size becomes the new peak. No page table entry changes on this
            // path, so it needs no flush.
            mm->hiwater_rss = get_mm_rss(mm);
        } else {
            // FIXME: memory notifiers are told of the soft-dirty reset
            // once they exist; this architecture keeps no soft-dirty state.
            if (itype != CLEAR_REFS_SOFT_DIRTY) {
                clear_refs_private cp = {.type = itype};
                (void)walk_page_range(mm, 0, TASK_SIZE, &clear_refs_walk_ops, &cp);
            }
            // The processor may still hold translations with the old accessed state and would then
            // not mark the entry again on the next use. Flushing makes later accesses visible.
            flush_tlb_mm(mm);
        }
        mmap_write_unlock(mm);
    out_mm:
        mmput(mm);
    }
    put_task_struct(task);
    return (ssize_t)count;
}

const file_operations proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};

// ---- "pagemap" ----

struct pagemapread {
    unsigned int pos, len; // entries filled, room
    u64 *buffer;
    bool show_pfn;
};

// The most address space walked under one hold of the mmap lock; pagemap_read lets go of it
// between pieces.
#define PAGEMAP_WALK_SIZE (PMD_SIZE)
#define PAGEMAP_WALK_MASK (PMD_MASK)
// Positive, to tell it from the negative error codes; any non-zero result stops the walk.
#define PM_END_OF_BUFFER 1

// Stores first and reports the full buffer afterwards, so the entry that fills it is kept. There
// must be room on entry; this holds because pos is reset before each walk and the walk stops at
// the first full report.
static int add_to_pagemap(u64 pme, pagemapread *pm)
{
    pm->buffer[pm->pos++] = pme;
    return pm->pos >= pm->len ? PM_END_OF_BUFFER : 0;
}

// Unmapped pages get an entry of 0 each. Leaving them out would shift all later entries, since a
// reader finds a page by its position in the file.
static int pagemap_pte_hole(unsigned long start, unsigned long end, int depth, page_walk *walk)
{
    pagemapread *pm = (pagemapread *)walk->private_;
    for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
        int err = add_to_pagemap(0, pm);
        if (err)
            return err;
    }
    return 0;
}

static int pagemap_pte_entry(u64 *pte, unsigned long addr, unsigned long next, page_walk *walk)
{
    pagemapread *pm = (pagemapread *)walk->private_;
    u64 ptent = READ_ONCE(*pte);
    pagemap_entry_input in = {};
    if (pte_present(ptent)) {
        in.present = true;
        in.pfn = pte_pfn(ptent);
        page *page = vm_normal_page(walk->vma, addr, ptent);
        if (page) {
            in.file = !PageAnon(page);
            // Mapped exactly once. It stays false when there is no ordinary page to ask about.
            in.exclusive = page_mapcount(page) == 1;
        }
    } else if (!pte_none(ptent)) {
        // An entry that is neither present nor empty is taken as a swap location and split into
        // its type and offset.
        in.swapped = true;
        in.swap_type = pte_swp_type(ptent);
        in.swap_offset = pte_swp_offset(ptent);
    }
    return add_to_pagemap(make_pagemap_entry(&in, pm->show_pfn), pm);
}

static const page_walk_ops pagemap_ops = {
    .pte_entry = pagemap_pte_entry,
    .pte_hole = pagemap_pte_hole,
};

// The file position is the page number times PM_ENTRY_BYTES. Each round fills a kernel buffer
// under the mmap lock, then copies it out with the lock released.
static ssize_t pagemap_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    mm_struct *mm = (mm_struct *)file->private_data;
    if (!mm || !mmget_not_zero(mm))
        return 0;
    ssize_t ret = -EINVAL;
    unsigned long svpfn, start_vaddr, end_vaddr;
    pagemapread pm;
    // Only whole entries can be read, so both the position and the length must be multiples of the
    // entry size.
    if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
        goto out_mm;
    ret = 0;
    if (!count)
        goto out_mm;
    // frame numbers let a reader aim at physical memory: administrators only
    pm.show_pfn = proc_opener_capable(file, CAP_SYS_ADMIN);
    pm.len = PAGE_SIZE / PM_ENTRY_BYTES;
    pm.buffer = (u64 *)kmalloc_array(pm.len, PM_ENTRY_BYTES, GFP_KERNEL);
    ret = -ENOMEM;
    if (!pm.buffer)
        goto out_mm;
    // With 8-byte entries, position 8192 is page 1024, which is address 0x400000 with 4 KiB pages.
    svpfn = (unsigned long)*ppos / PM_ENTRY_BYTES;
    end_vaddr = TASK_SIZE;
    // positions beyond the largest page number read nothing
    if (svpfn > end_vaddr >> PAGE_SHIFT)
        start_vaddr = end_vaddr;
    else
        start_vaddr = svpfn << PAGE_SHIFT;
    ret = 0;
    while (count && start_vaddr < end_vaddr) {
        // Goes up to the next PMD boundary, not a full step ahead, so only the first piece may be
        // short. With a 2 MiB PMD, a start of 0x201000 ends at 0x400000.
        unsigned long end = (start_vaddr + PAGEMAP_WALK_SIZE) & PAGEMAP_WALK_MASK;
        // The first test catches an address that wrapped around at the top.
        if (end < start_vaddr || end > end_vaddr)
            end = end_vaddr;
        pm.pos = 0;
        int err = mmap_read_lock_killable(mm);
        if (err) {
            ret = err;
            goto out_free;
        }
        err = walk_page_range(mm, start_vaddr, end, &pagemap_ops, &pm);
        // The lock must be released before copy_to_user: the copy can fault, and handling the
        // fault may need the same lock.
        mmap_read_unlock(mm);
        // Assumes the whole piece was covered. After a full buffer this is worked out again below:
        // starting at position 8192 with 4096 bytes delivered, (8192 + 4096) / 8 = 1536 is the
        // next page.
        start_vaddr = end;
        // The piece may hold more entries than the reader still has room for; the surplus is
        // dropped and count reaches 0, which ends the loop.
        size_t len = min(count, (size_t)PM_ENTRY_BYTES * pm.pos);
        if (copy_to_user(buf, pm.buffer, len)) {
            ret = -EFAULT;
            goto out_free;
        }
        ret += (ssize_t)len;
        buf += len;
        count -= len;
        // a full buffer stops the walk part-way: resume after what was taken
        if (err == PM_END_OF_BUFFER)
            start_vaddr = (((unsigned long)*ppos + (unsigned long)ret) / PM_ENTRY_BYTES) << PAGE_SHIFT;
        else if (err) {
            // The error replaces the byte count, and the jump passes over the update of *ppos, so
            // a failed read leaves the position where it was.
            ret = err;
            goto out_free;
        }
    }
    *ppos += ret;
out_free:
    kfree(pm.buffer);
out_mm:
    mmput(mm);
    return ret;
}

// Access is checked once, here at open. The mm found then stays in private_data for all reads, and
// a null one makes them return 0 bytes.
static int pagemap_open(inode *inode, file *file)
{
    mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    file->private_data = mm;
    return 0;
}

const file_operations proc_pagemap_operations = {
    .llseek = generic_file_llseek,
    .read = pagemap_read,
    .open = pagemap_open,
    .release = mem_release,
};
