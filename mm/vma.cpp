// Memory areas of an address space: lookup in the area tree, the merge
// rules, splitting, resizing and linking, page protections and the flag
// names.
#include <ovrel/err.h>
#include "vma_internal.h"
#include <ovrel/file.h>
#include <ovrel/pagemap.h>
#include <ovrel/printk.h>
#include <ovrel/mutex.h>
#include <ovrel/sprintf.h>

// Keeps the areas of an address space consistent across everything that indexes them: the mm's
// maple tree, the file's interval tree, the anon_vma interval trees and map_count. vma_merge and
// __split_vma work out new bounds and hand them to __vma_adjust, which takes the area out of the
// interval trees, changes and stores it, and puts it back. vma_modify_flags tries a merge first
// and splits only if there is none. Tree nodes are reserved before bounds change, so a shortage of
// memory shows while the areas are still intact. vm_end is exclusive but tree ranges are
// inclusive, hence the end - 1.
int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;

// ---- lookup ------------------------------------------------------------------------------

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    // mt_find advances the index it is given, hence the local. The result is the first area that
    // ends above addr; it may also start above addr, so a caller that needs addr inside must check
    // vm_start.
    unsigned long index = addr;
    return (vm_area_struct *)mt_find(&mm->mm_mt, &index, ~0UL);
}

vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
    // An empty range has to stop here: with end 0, end - 1 would wrap to the top of the address
    // space.
    if (end <= start)
        return nullptr;
    unsigned long index = start;
    return (vm_area_struct *)mt_find(&mm->mm_mt, &index, end - 1);
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
{
    MA_STATE(mas, &mm->mm_mt, addr, addr);
    vm_area_struct *vma = (vm_area_struct *)mas_walk(&mas);
    *pprev = (vm_area_struct *)mas_prev(&mas, 0);
    // addr lies in a gap, so the area above it is the answer. With areas at 0x1000-0x2000 and
    // 0x5000-0x6000 and addr 0x3000, *pprev is the first and the result is the second.
    if (!vma)
        vma = (vm_area_struct *)mas_next(&mas, ~0UL);
    return vma;
}

vm_area_struct *vma_next_area(vm_area_struct *vma)
{
    unsigned long index = vma->vm_end;
    return (vm_area_struct *)mt_find(&vma->vm_mm->mm_mt, &index, ~0UL);
}

vm_area_struct *vma_prev_area(vm_area_struct *vma)
{
    if (!vma->vm_start)
        return nullptr;
    return (vm_area_struct *)mt_prev(&vma->vm_mm->mm_mt, vma->vm_start, 0);
}

// ---- tree stores ---------------------------------------------------------------------------

void vma_mas_store(vm_area_struct *vma, ma_state *mas)
{
    // The store replaces whatever the tree held in this range. That is how absorbed areas vanish
    // from the tree in __vma_adjust and vma_expand without an erase of their own.
    mas_set_range(mas, vma->vm_start, vma->vm_end - 1);
    // nodes were reserved; an allocation here can only top the reserve up
    if (mas_store_gfp(mas, vma, GFP_KERNEL | __GFP_NOFAIL))
        WARN_ON_ONCE(1);
}

void vma_mas_szero(ma_state *mas, unsigned long start, unsigned long end)
{
    if (end <= start)
        return;
    mas_set_range(mas, start, end - 1);
    if (mas_store_gfp(mas, nullptr, GFP_KERNEL | __GFP_NOFAIL))
        WARN_ON_ONCE(1);
}

void vma_mas_remove(vm_area_struct *vma, ma_state *mas) { vma_mas_szero(mas, vma->vm_start, vma->vm_end); }

// ---- anon_vma interval trees around range changes ---------------------------------------

void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma)
{
    // These trees are keyed by the area's bounds and offset, so its links must leave before
    // vm_start, vm_end or vm_pgoff change and return through the post_update twin afterwards. The
    // anon_vma lock is held across both, or a reverse-map walk could miss the area.
    anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, area_link)
        anon_vma_interval_tree_remove(avc, &avc->anon_vma->interval_tree);
}

void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma)
{
    anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, area_link)
        anon_vma_interval_tree_insert(avc, &avc->anon_vma->interval_tree);
}

// ---- the file's tree of areas -------------------------------------------------------------
// Callers hold the mapping's i_mmap lock for writing.

static bool vma_shared_maywrite(const vm_area_struct *vma)
{
    // VM_MAYWRITE is tested rather than VM_WRITE because a shared mapping that is read-only now
    // can still be made writable later.
    return (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE);
}

static void vma_link_file_locked(vm_area_struct *vma, address_space *mapping)
{
    if (vma_shared_maywrite(vma))
        atomic_inc(&mapping->writable_map_count);
    vma_interval_tree_insert(vma, &mapping->i_mmap);
}

static void vma_unlink_file_locked(vm_area_struct *vma, address_space *mapping)
{
    // This test must give the same answer as it did at link time, or writable_map_count drifts.
    if (vma_shared_maywrite(vma))
        atomic_dec(&mapping->writable_map_count);
    vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void vma_link_file(vm_area_struct *vma)
{
    file *filp = vma->vm_file;
    if (!filp)
        return;
    address_space *mapping = filp->f_mapping;
    i_mmap_lock_write(mapping);
    vma_link_file_locked(vma, mapping);
    i_mmap_unlock_write(mapping);
}

// ---- mergeability ---------------------------------------------------------------------------

static bool is_mergeable_vma(vm_area_struct *vma, file *filp, unsigned long vm_flags,
                             userfaultfd_ctx *uffd)
{
    if (vma->vm_flags != vm_flags)
        return false;
    if (vma->vm_file != filp)
        return false;
    // A merge frees the absorbed area without calling close (see vma_adjust_remove), so areas with
    // that hook stay separate.
    if (vma->vm_ops && vma->vm_ops->close)
        return false;
    if (vma->vm_userfaultfd_ctx != uffd)
        return false;
    return true;
}

static bool is_mergeable_anon_vma(anon_vma *anon1, anon_vma *anon2, vm_area_struct *vma)
{
    // an area cloned at fork (several chain links) only merges with its own
    // anon_vma, which keeps fork histories apart
    if ((!anon1 || !anon2) && (!vma || list_is_singular_head(&vma->anon_vma_chain)))
        return true;
    return anon1 == anon2;
}

// Tells whether a range that ends where vma starts can join it. vm_pgoff is the offset just past
// that range: for 3 pages at offset 10 the caller passes 13, and vma must begin there. Addresses
// are not compared, so the caller has to check that the two touch.
bool can_vma_merge_before(vm_area_struct *vma, unsigned long vm_flags, anon_vma *anon, file *filp,
                          unsigned long vm_pgoff, userfaultfd_ctx *uffd)
{
    return is_mergeable_vma(vma, filp, vm_flags, uffd) &&
           is_mergeable_anon_vma(anon, vma->anon_vma, vma) && vma->vm_pgoff == vm_pgoff;
}

// The counterpart for a range that starts where vma ends: a vma of 4 pages at offset 8 accepts
// only a range at offset 12.
bool can_vma_merge_after(vm_area_struct *vma, unsigned long vm_flags, anon_vma *anon, file *filp,
                         unsigned long vm_pgoff, userfaultfd_ctx *uffd)
{
    return is_mergeable_vma(vma, filp, vm_flags, uffd) &&
           is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
           vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

// Two NUMA policies are equal: the same record or both none.
// FIXME: the policy comparison of NUMA memory policies once they exist.
static bool mpol_equal(mempolicy *a, mempolicy *b) { return a == b; }

// ---- resizing -------------------------------------------------------------------------------

// Removes an area that a resize absorbed: its file, its reverse-map links,
// its place in the count.
static void vma_adjust_remove(mm_struct *mm, vm_area_struct *removed)
{
    // FIXME: upper probes once they exist
    if (removed->vm_file)
        fput(removed->vm_file);
    unlink_anon_vmas(removed);
    mm->map_count--;
    vm_area_free(removed);
}

// Moves vma to [start, end) at pgoff and brings its neighbours into line. With insert, vma shrinks
// and insert takes the part it gives up. Without it, the position of end decides whether the
// following area is absorbed, loses its front or grows down over vma's tail; expand names the area
// that must survive. Errors are returned before any bound has changed.
int __vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                 vm_area_struct *insert, vm_area_struct *expand)
{
    mm_struct *mm = vma->vm_mm;
    vm_area_struct *next = vma_next_area(vma);
    vm_area_struct *remove[2] = {nullptr, nullptr};
    int nr_remove = 0;
    long adjust_next = 0;
    vm_area_struct *exporter = nullptr, *importer = nullptr;

    if (next && !insert) {
        if (end >= next->vm_end) {
            if (next == expand) {
                // next is kept and grows down over vma, which goes
                vm_area_struct *t = vma;
                vma = next;
                next = t;
                remove[nr_remove++] = next;
                exporter = next;
                importer = vma;
            } else {
                remove[nr_remove++] = next;
                exporter = next;
                // Three areas become one: vma_merge fills the range between prev and its far
                // neighbour, so both the area in the range and the one behind it go. end must then
                // match the second one exactly.
                if (end > next->vm_end) {
                    vm_area_struct *next2 = vma_next_area(next);
                    if (WARN_ON_ONCE(!next2 || end != next2->vm_end))
                        return -EINVAL;
                    remove[nr_remove++] = next2;
                    // The exporter is the area whose anon_vma vma may have to take over; if the
                    // first absorbed area has none, the second may.
                    if (!next->anon_vma)
                        exporter = next2;
                }
                importer = vma;
            }
            next = nullptr;
        } else if (end > next->vm_start) {
            // The byte shift of next's start, positive when vma takes over its front. If next
            // starts at 0x3000 and end is 0x5000, the shift is 0x2000, and next moves up to 0x5000
            // and, with 4 KiB pages, two pages on in its offset.
            adjust_next = (long)(end - next->vm_start);
            exporter = next;
            importer = vma;
        } else if (end < vma->vm_end) {
            // Negative: next grows down over the tail that vma gives up.
            adjust_next = -(long)(vma->vm_end - end);
            exporter = vma;
            importer = next;
        }
        // The importer receives addresses whose pages may hang on the exporter's anon_vma. Without
        // the links cloned here, the reverse map would not find those pages in their new area.
        if (exporter && exporter->anon_vma && !importer->anon_vma) {
            importer->anon_vma = exporter->anon_vma;
            int err = anon_vma_clone(importer, exporter);
            if (err)
                return err;
        }
    }

    // The reservation is the last step that can fail; after it the bounds and several trees change
    // together, and a failure halfway would leave them disagreeing.
    MA_STATE(mas, &mm->mm_mt, start, end - 1);
    // a clone made above stays on failure: the importer may share that
    // anon_vma later anyway
    if (mas_preallocate(&mas, vma, GFP_KERNEL))
        return -ENOMEM;

    // FIXME: huge entries that straddle the new bounds are split here once
    // transparent huge pages exist
    // the file's tree is keyed by the bounds: out before they change, back after
    address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    if (mapping) {
        i_mmap_lock_write(mapping);
        if (insert)
            vma_link_file_locked(insert, mapping);
        // The bare tree calls are used instead of the unlink helper because vma and next remain
        // mappings of the file, so writable_map_count must not move.
        vma_interval_tree_remove(vma, &mapping->i_mmap);
        if (adjust_next)
            vma_interval_tree_remove(next, &mapping->i_mmap);
    }
    anon_vma *anon = vma->anon_vma;
    // A shifted boundary changes next's keys too, so its anon_vma has to be locked even when vma
    // has none.
    if (!anon && adjust_next)
        anon = next->anon_vma;
    if (anon) {
        anon_vma_lock_write(anon);
        anon_vma_interval_tree_pre_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_pre_update_vma(next);
    }

    unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
    // Erases only what nobody takes over. A front that insert starts at is left for the store of
    // insert below; likewise a tail that insert ends at or that next grows over.
    if (start > old_start && !(insert && insert->vm_start == old_start))
        vma_mas_szero(&mas, old_start, start);
    if (end < old_end && !adjust_next && !(insert && insert->vm_end == old_end))
        vma_mas_szero(&mas, end, old_end);
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_pgoff = pgoff;
    vma_mas_store(vma, &mas);
    if (adjust_next) {
        next->vm_start = (unsigned long)((long)next->vm_start + adjust_next);
        next->vm_pgoff = (unsigned long)((long)next->vm_pgoff + (adjust_next >> PAGE_SHIFT));
        vma_mas_store(next, &mas);
    }

    if (anon) {
        anon_vma_interval_tree_post_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_post_update_vma(next);
        anon_vma_unlock_write(anon);
    }
    if (mapping) {
        if (adjust_next)
            vma_interval_tree_insert(next, &mapping->i_mmap);
        vma_interval_tree_insert(vma, &mapping->i_mmap);
        // Absorbed areas stop being mappings of the file, so here the helper that also lowers
        // writable_map_count is right.
        for (int i = 0; i < nr_remove; i++)
            vma_unlink_file_locked(remove[i], mapping);
        i_mmap_unlock_write(mapping);
    }

    if (insert) {
        // Replaces what is left of vma's old entry in the part it gave up.
        vma_mas_store(insert, &mas);
        mm->map_count++;
    }
    // Freed only now, when neither the area tree nor the file's tree refers to them any more.
    for (int i = 0; i < nr_remove; i++) {
        WARN_ON_ONCE(vma->vm_end < remove[i]->vm_end);
        vma_adjust_remove(mm, remove[i]);
    }
    mas_destroy(&mas);
    return 0;
}

// Grows vma with the caller's tree state and swallows next if end equals next's end; otherwise
// next is left as it is. The order is that of __vma_adjust: clone the anon_vma, reserve nodes,
// then change bounds under the locks.
int vma_expand(ma_state *mas, vm_area_struct *vma, unsigned long start, unsigned long end,
               unsigned long pgoff, vm_area_struct *next)
{
    mm_struct *mm = vma->vm_mm;
    bool remove_next = next && next != vma && end == next->vm_end;

    if (remove_next && next->anon_vma && !vma->anon_vma) {
        vma->anon_vma = next->anon_vma;
        int err = anon_vma_clone(vma, next);
        if (err)
            return err;
    }
    mas_set_range(mas, start, end - 1);
    if (mas_preallocate(mas, vma, GFP_KERNEL))
        return -ENOMEM;

    address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    if (mapping) {
        i_mmap_lock_write(mapping);
        vma_interval_tree_remove(vma, &mapping->i_mmap);
    }
    anon_vma *anon = vma->anon_vma;
    if (anon) {
        anon_vma_lock_write(anon);
        anon_vma_interval_tree_pre_update_vma(vma);
    }
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_pgoff = pgoff;
    vma_mas_store(vma, mas);
    if (anon) {
        anon_vma_interval_tree_post_update_vma(vma);
        anon_vma_unlock_write(anon);
    }
    if (mapping) {
        vma_interval_tree_insert(vma, &mapping->i_mmap);
        if (remove_next)
            vma_unlink_file_locked(next, mapping);
        i_mmap_unlock_write(mapping);
    }
    // The store over [start, end) has already replaced next's tree entry, so next can go.
    if (remove_next)
        vma_adjust_remove(mm, next);
    mas_destroy(mas);
    return 0;
}

// Tries to cover [addr, end) by extending prev, next or both instead of giving it an area of its
// own. The range may be a gap or part of an existing area. Returns the surviving area; null means
// no merge, which includes a failed adjustment, and vma_modify_flags then goes on to split.
vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, anon_vma *anon, file *filp, unsigned long pgoff,
                          mempolicy *policy, userfaultfd_ctx *uffd)
{
    unsigned long pglen = (end - addr) >> PAGE_SHIFT;
    if (vm_flags & VM_SPECIAL)
        return nullptr;

    // If the area behind prev ends at end, it is the one being changed, and the merge candidate is
    // the one after it. Otherwise mid and next are the same area.
    vm_area_struct *next = find_vma(mm, prev ? prev->vm_end : 0);
    vm_area_struct *mid = next;
    if (next && next->vm_end == end)
        next = vma_next_area(next);

    bool merge_prev = prev && prev->vm_end == addr && mpol_equal(prev->vm_policy, policy) &&
                      can_vma_merge_after(prev, vm_flags, anon, filp, pgoff, uffd);
    // The offsets must run on as well: with 4 KiB pages, addr 0x5000, end 0x8000 and pgoff 20,
    // pglen is 3 and next must begin at offset 23.
    bool merge_next = next && end == next->vm_start && mpol_equal(next->vm_policy, policy) &&
                      can_vma_merge_before(next, vm_flags, anon, filp, pgoff + pglen, uffd);

    vm_area_struct *res = nullptr;
    int err;
    // prev and next may each suit the range yet carry different anon_vmas, and one area cannot
    // hold both; then only prev grows.
    if (merge_prev && merge_next && is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr)) {
        err = __vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr, prev);
        res = prev;
    } else if (merge_prev) {
        err = __vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr, prev);
        res = prev;
    } else if (merge_next) {
        if (prev && addr < prev->vm_end) {
            // the tail of prev goes to next
            err = __vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr, next);
        } else {
            // mid is absorbed by next, which grows down to addr
            err = __vma_adjust(mid, addr, next->vm_end, next->vm_pgoff - pglen, nullptr, next);
        }
        res = next;
    } else {
        return nullptr;
    }
    if (err)
        return nullptr;
    // FIXME: tell the huge-page collapse daemon about res once it exists
    return res;
}

// ---- splitting --------------------------------------------------------------------------

int __split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
    if (vma->vm_ops && vma->vm_ops->may_split) {
        int err = vma->vm_ops->may_split(vma, addr);
        if (err)
            return err;
    }
    // The copy becomes one side of the cut and vma keeps the other. Splitting 0x1000-0x5000 at
    // offset 4 at 0x3000 with new_below 0 gives a copy of 0x3000-0x5000 at offset 6 (4 KiB pages),
    // and vma shrinks to 0x1000-0x3000.
    vm_area_struct *n = vm_area_dup(vma);
    if (!n)
        return -ENOMEM;
    if (new_below) {
        n->vm_end = addr;
    } else {
        n->vm_start = addr;
        n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
    }
    // FIXME: duplicate the NUMA policy once policies exist
    int err = anon_vma_clone(n, vma);
    if (err)
        goto out_free;
    // The copy needs a file reference and an open call of its own; if the adjustment fails, close
    // and fput below give them back.
    if (n->vm_file)
        get_file(n->vm_file);
    if (n->vm_ops && n->vm_ops->open)
        n->vm_ops->open(n);

    // vma keeps the upper part, so its offset moves on by the pages of the lower one; n->vm_start
    // still holds the old start.
    if (new_below)
        err = __vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - n->vm_start) >> PAGE_SHIFT),
                           n, nullptr);
    else
        err = __vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, n, nullptr);
    if (!err)
        return 0;

    // make the copy empty so that its close does no accounting
    n->vm_start = n->vm_end;
    n->vm_pgoff = 0;
    if (n->vm_ops && n->vm_ops->close)
        n->vm_ops->close(n);
    if (n->vm_file)
        fput(n->vm_file);
    unlink_anon_vmas(n);
out_free:
    vm_area_free(n);
    return err;
}

int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
    // A split adds one area. The limit is checked only here, so a direct caller of __split_vma has
    // to watch map_count itself.
    if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(mm, vma, addr, new_below);
}

// Isolates [start, end) so that it can carry newflags. A merged area already has those flags, but
// after a split vma comes back with its old ones and the caller must set them. Errors come back as
// ERR_PTR, not null.
vm_area_struct *vma_modify_flags(vm_area_struct *prev, vm_area_struct *vma, unsigned long start,
                                 unsigned long end, unsigned long newflags)
    __no_thread_safety_analysis // mm below is vma->vm_mm, whose lock the declaration requires
{
    mm_struct *mm = vma->vm_mm;
    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    vm_area_struct *merged = vma_merge(mm, prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff,
                                       vma->vm_policy, vma->vm_userfaultfd_ctx);
    if (merged)
        return merged;
    int err;
    if (start != vma->vm_start) {
        // The copy takes the part below start here and the part above end in the second split, so
        // vma itself remains the wanted piece and the caller's pointer stays good.
        err = split_vma(mm, vma, start, 1);
        if (err)
            return (vm_area_struct *)ERR_PTR(err);
    }
    if (end != vma->vm_end) {
        err = split_vma(mm, vma, end, 0);
        if (err)
            return (vm_area_struct *)ERR_PTR(err);
    }
    return vma;
}

// ---- linking ------------------------------------------------------------------------------

int vma_link(mm_struct *mm, vm_area_struct *vma)
{
    MA_STATE(mas, &mm->mm_mt, vma->vm_start, vma->vm_end - 1);
    // Nothing has been linked or counted yet, so a failure needs no undoing.
    if (mas_preallocate(&mas, vma, GFP_KERNEL))
        return -ENOMEM;
    vma_mas_store(vma, &mas);
    mas_destroy(&mas);
    vma_link_file(vma);
    mm->map_count++;
    return 0;
}

int insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
    if (find_vma_intersection(mm, vma->vm_start, vma->vm_end))
        return -ENOMEM;
    // A successful check has also charged the pages, which is why the failure path of vma_link
    // below uncharges them.
    if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
        return -ENOMEM;
    if (vma_is_anonymous(vma)) {
        WARN_ON_ONCE(vma->anon_vma);
        // Without a file, the virtual page number serves as the offset (0x7000 gives 7 with 4 KiB
        // pages). Adjacent anonymous areas then have consecutive offsets, as the merge checks
        // demand.
        vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
    }
    if (vma_link(mm, vma)) {
        if (vma->vm_flags & VM_ACCOUNT)
            vm_unacct_memory((long)vma_pages(vma));
        return -ENOMEM;
    }
    return 0;
}

// Only takes the area out of the file's tree; vm_file and its reference stay for the caller to
// drop.
void unlink_file_vma(vm_area_struct *vma)
{
    file *filp = vma->vm_file;
    if (!filp)
        return;
    address_space *mapping = filp->f_mapping;
    i_mmap_lock_write(mapping);
    vma_unlink_file_locked(vma, mapping);
    i_mmap_unlock_write(mapping);
}

// ---- protections -------------------------------------------------------------------------

// Memory-attribute index bits of a page-table entry and the types that a
// protection change keeps (non-cacheable, device).
#define PTE_ATTRINDX_MASK (7UL << 2)
#define PTE_PXN_UXN ((1UL << 53) | (1UL << 54))

// Builds the protection from vm_flags but carries over the memory type of oldprot if its index is
// 2, 3 or 4 and both execute-never bits are set. An index of 3 then survives any change of flags,
// and the result stays non-executable; with an index of 0 the old value has no influence.
u64 vm_pgprot_modify(u64 oldprot, unsigned long vm_flags)
{
    u64 newprot = vm_get_page_prot(vm_flags);
    unsigned long idx = (oldprot & PTE_ATTRINDX_MASK) >> 2;
    if ((idx == 2 || idx == 3 || idx == 4) && (oldprot & PTE_PXN_UXN) == PTE_PXN_UXN)
        newprot = (newprot & ~PTE_ATTRINDX_MASK) | (oldprot & PTE_ATTRINDX_MASK) | PTE_PXN_UXN;
    return newprot;
}

// Tells whether the first write to a page should fault so that it can be noticed. Only mappings
// that are both shared and writable qualify.
bool vma_wants_writenotify(vm_area_struct *vma, u64 vm_page_prot)
{
    unsigned long vm_flags = vma->vm_flags;
    if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
        return false;
    if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
        return true;
    // A value fresh from vm_pgprot_modify, such as vma_set_page_prot passes, comes through a
    // second pass unchanged; only a protection that was set differently stops here.
    if (vm_page_prot != vm_pgprot_modify(vm_page_prot, vm_flags))
        return false;
    if (vm_flags & VM_UFFD_WP)
        return true;
    // FIXME: files whose backing device does write-back want notification
    // once the page cache exists
    return false;
}

void vma_set_page_prot(vm_area_struct *vma)
{
    unsigned long vm_flags = vma->vm_flags;
    u64 prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
    // Without VM_SHARED the computed protection is that of a private mapping, where a write faults
    // first. The area's own vm_flags keep the bit.
    if (vma_wants_writenotify(vma, prot))
        prot = vm_pgprot_modify(prot, vm_flags & ~VM_SHARED);
    WRITE_ONCE(vma->vm_page_prot, prot);
}

// Asks whether a and b, with a directly below b, could be one area if their access flags agreed.
// The XOR leaves the bits that differ, and the mask forgives those an mprotect can change.
static bool anon_vma_compatible(vm_area_struct *a, vm_area_struct *b)
{
    return a->vm_end == b->vm_start && mpol_equal(a->vm_policy, b->vm_policy) &&
           a->vm_file == b->vm_file && !((a->vm_flags ^ b->vm_flags) & ~VM_ACCESS_FLAGS) &&
           b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

static anon_vma *reusable_anon_vma(vm_area_struct *old, vm_area_struct *a, vm_area_struct *b)
{
    if (anon_vma_compatible(a, b)) {
        anon_vma *av = READ_ONCE(old->anon_vma);
        // A single chain link means that the area did not inherit further anon_vmas at fork, so
        // sharing its own mixes no histories.
        if (av && list_is_singular_head(&old->anon_vma_chain))
            return av;
    }
    return nullptr;
}

// Two areas with different anon_vmas cannot merge, so taking over a neighbour's keeps a later
// merge possible. The following area is asked first, then the preceding one; null means that
// neither fits.
anon_vma *find_mergeable_anon_vma(vm_area_struct *vma)
{
    vm_area_struct *next = vma_next_area(vma);
    if (next) {
        anon_vma *av = reusable_anon_vma(next, vma, next);
        if (av)
            return av;
    }
    vm_area_struct *prev = vma_prev_area(vma);
    if (prev)
        return reusable_anon_vma(prev, prev, vma);
    return nullptr;
}

void vma_set_file(vm_area_struct *vma, file *filp)
{
    file *old = vma->vm_file;
    // The new reference is taken before the old one is dropped, so passing the file that is
    // already set cannot bring its count to zero in between.
    vma->vm_file = get_file(filp);
    if (old)
        fput(old);
}

// ---- all locks of an address space --------------------------------------------------------

static DEFINE_MUTEX(mm_all_locks_mutex);

int mm_take_all_locks(mm_struct *mm) __no_thread_safety_analysis // a mutex held until mm_drop_all_locks
{
    mmap_assert_write_locked(mm);
    // Makes tasks that lock many roots take turns; two of them collecting shared roots in
    // different orders could otherwise deadlock.
    mutex_lock(&mm_all_locks_mutex);
    // FIXME: file mappings are locked in the first two passes once the page
    // cache exists; anon_vma roots are locked below.
    vm_area_struct *vma;
    VMA_ITERATOR(vmi, mm, 0);
    for_each_vma(vmi, vma) {
        // Dropping everything here also releases the mutex, so after -EINTR the caller must not
        // call mm_drop_all_locks again.
        if (vma_fatal_signal_pending() || task_sigpending(current)) {
            mm_drop_all_locks(mm);
            return -EINTR;
        }
        anon_vma_chain *avc;
        if (!vma->anon_vma)
            continue;
        list_for_each_entry(avc, &vma->anon_vma_chain, area_link) {
            anon_vma *root = avc->anon_vma->root;
            // bit 0 of the interval-tree root word marks a locked root
            unsigned long *mark = (unsigned long *)&root->interval_tree.rb_root.rb_node;
            // Many areas can share a root, and a second down_write on it would block forever. Bit
            // 0 is free for the mark because tree nodes are aligned.
            if (!(*mark & 1)) {
                down_write(&root->rwsem);
                *mark |= 1;
            }
        }
    }
    return 0;
}

void mm_drop_all_locks(mm_struct *mm) __no_thread_safety_analysis // releases what mm_take_all_locks took
{
    vm_area_struct *vma;
    VMA_ITERATOR(vmi, mm, 0);
    for_each_vma(vmi, vma) {
        anon_vma_chain *avc;
        if (!vma->anon_vma)
            continue;
        list_for_each_entry(avc, &vma->anon_vma_chain, area_link) {
            anon_vma *root = avc->anon_vma->root;
            unsigned long *mark = (unsigned long *)&root->interval_tree.rb_root.rb_node;
            // Finds only roots that are still marked, so a shared root is released once and a
            // half-finished mm_take_all_locks can be undone. The mark goes before the unlock, as
            // the next holder follows this pointer.
            if (*mark & 1) {
                *mark &= ~1UL;
                up_write(&root->rwsem);
            }
        }
    }
    mutex_unlock(&mm_all_locks_mutex);
}

// ---- printed flag names --------------------------------------------------------------------

const vma_flag_name vma_flag_names[] = {
    {VM_READ, "read"},         {VM_WRITE, "write"},         {VM_EXEC, "exec"},
    {VM_SHARED, "shared"},     {VM_MAYREAD, "mayread"},     {VM_MAYWRITE, "maywrite"},
    {VM_MAYEXEC, "mayexec"},   {VM_MAYSHARE, "mayshare"},   {VM_GROWSDOWN, "growsdown"},
    {VM_UFFD_MISSING, "uffd_missing"}, {VM_PFNMAP, "pfnmap"}, {VM_UFFD_WP, "uffd_wp"},
    {VM_LOCKED, "locked"},     {VM_IO, "io"},               {VM_SEQ_READ, "seqread"},
    {VM_RAND_READ, "randread"}, {VM_DONTCOPY, "dontcopy"},  {VM_DONTEXPAND, "dontexpand"},
    {VM_LOCKONFAULT, "lockonfault"}, {VM_ACCOUNT, "account"}, {VM_NORESERVE, "noreserve"},
    {VM_HUGETLB, "hugetlb"},   {VM_SYNC, "sync"},           {VM_ARCH_1, "arch_1"},
    {VM_WIPEONFORK, "wipeonfork"}, {VM_DONTDUMP, "dontdump"}, {VM_MIXEDMAP, "mixedmap"},
    {VM_HUGEPAGE, "hugepage"}, {VM_NOHUGEPAGE, "nohugepage"}, {VM_MERGEABLE, "mergeable"},
    {VM_UFFD_MINOR, "uffd_minor"},
};
const unsigned int vma_flag_names_count = ARRAY_SIZE(vma_flag_names);

// Joins the names with "|" in table order and returns the full length without the terminator, even
// if the buffer was too small; a result of size or more means the text was cut. Read, write and
// shared give "read|write|shared" and 17; with size 8 the buffer holds "read|wr" and the result is
// still 17. Bits without a table entry are left out.
size_t vma_flags_format(char *buf, size_t size, unsigned long flags)
{
    size_t len = 0;
    if (size)
        buf[0] = '\0';
    for (unsigned int i = 0; i < vma_flag_names_count; i++) {
        if (!(flags & vma_flag_names[i].mask))
            continue;
        // Once len has reached size, a size of 0 is passed, so snprintf writes nothing and only
        // counts.
        int n = snprintf(buf + len, size > len ? size - len : 0, "%s%s", len ? "|" : "",
                         vma_flag_names[i].name);
        len += (size_t)n;
    }
    return len;
}
