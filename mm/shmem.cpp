// tmpfs inode core: inode slots and numbers, the three levels of page
// accounting (memory commitment, the mount's block limit, the inode's own
// counts), getting and allocating the folio at an index, and eviction.
// There is no swap yet: pages_swapped stays 0 and no value entries appear.
#include <ovrel/shmem_fs.h>
#include <ovrel/memfd.h>
#include <ovrel/errno.h>
#include <ovrel/fs_super.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/pagemap.h>
#include <ovrel/random.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/init.h>
#include <ovrel/xattr.h>
#include <ovrel/fileattr.h>
#include <ovrel/libfs.h>
#include <ovrel/stat.h>
#include <ovrel/printk.h>

// Backs each tmpfs inode with page-cache folios and keeps the page and inode counts in step with
// them. shmem_get_inode takes a slot from the mount, builds the inode and picks operations by file
// type. shmem_get_folio finds or adds folios, charging a page before allocating it and counting it
// in the inode once it is in the cache. Truncation shrinks only the cache, so shmem_recalc_inode
// must follow it to return the charges. limits_lock guards slots and inode numbers; info_lock
// guards later changes to pages_allocated and i_blocks. Eviction empties the cache, settles the
// counts and returns the slot.
signed char shmem_huge_global = HUGE_NEVER;

static kmem_cache *shmem_inode_cachep;

// --- inode slots and numbers ------------------------------------------------------------

int shmem_reserve_inode(super_block *sb, ino_t *inop)
{
    shmem_sb *sbinfo = SHMEM_SB(sb);
    spin_lock(&sbinfo->limits_lock);
    // An inode_limit of 0 means no limit, and inodes_free is then neither checked nor changed;
    // shmem_free_inode applies the same test, so the two stay balanced.
    if (sbinfo->inode_limit) {
        if (!sbinfo->inodes_free) {
            spin_unlock(&sbinfo->limits_lock);
            return -ENOSPC;
        }
        sbinfo->inodes_free--;
    }
    // A null inop takes a slot without using up a number, as shmem_link does for an extra name.
    if (inop) {
        ino_t ino = sbinfo->next_inum++;
        // Numbers whose low 32 bits are zero are skipped, so a caller that keeps only 32 bits
        // never sees inode 0.
        if ((u32)ino == 0)
            ino = sbinfo->next_inum++;
        // Without wide_inums the numbers wrap: at 0x100000000 the test above moves on to
        // 0x100000001, which is too large, so this inode gets 1 and the next one 2. Numbers may
        // repeat after that.
        if (!sbinfo->wide_inums && ino > 0xffffffffUL) {
            pr_warn("%s: inode number overflow on device %d, consider using inode64 mount option\n",
                    "shmem_reserve_inode", MINOR(sb->s_dev));
            sbinfo->next_inum = 2;
            ino = 1;
        }
        *inop = ino;
    }
    spin_unlock(&sbinfo->limits_lock);
    return 0;
}

void shmem_free_inode(super_block *sb)
{
    shmem_sb *sbinfo = SHMEM_SB(sb);
    if (!sbinfo->inode_limit)
        return;
    spin_lock(&sbinfo->limits_lock);
    sbinfo->inodes_free++;
    spin_unlock(&sbinfo->limits_lock);
}

// --- accounting ----------------------------------------------------------------------------

// Charges n pages to memory commitment (no-reserve files only) and to the
// mount's block limit.
static bool shmem_acct_blocks(inode *inode, long pages)
{
    shmem_inode *info = SHMEM_I(inode);
    shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
    // Files without VM_NORESERVE are committed by size, in shmem_setattr and shmem_evict_inode, so
    // charging them per page too would count them twice.
    if (info->acct_flags & VM_NORESERVE) {
        if (security_vm_enough_memory_mm(current->mm, pages))
            return false;
    }
    if (sbinfo->block_limit) {
        // Fails if the new pages would pass the limit. With a limit of 100 and one page wanted, 99
        // used blocks compare equal to 99 and pass, while 100 fail. The commitment taken above is
        // then handed back, so a false return leaves nothing charged.
        if (percpu_counter_compare(&sbinfo->blocks_used, (s64)sbinfo->block_limit - pages) > 0) {
            if (info->acct_flags & VM_NORESERVE)
                vm_unacct_memory(pages);
            return false;
        }
        percpu_counter_add(&sbinfo->blocks_used, pages);
    }
    return true;
}

// Exact reverse of shmem_acct_blocks; call it once for each successful charge, with the same page
// count.
static void shmem_unacct_blocks(inode *inode, long pages)
{
    shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
    if (sbinfo->block_limit)
        percpu_counter_sub(&sbinfo->blocks_used, pages);
    if (SHMEM_I(inode)->acct_flags & VM_NORESERVE)
        vm_unacct_memory(pages);
}

// Pages the page cache dropped behind tmpfs's back (truncation) are
// released here; it never adds. Caller holds info_lock.
static void shmem_recalc_locked(inode *inode) __no_thread_safety_analysis // caller holds info_lock
{
    shmem_inode *info = SHMEM_I(inode);
    // With pages_allocated 10, nothing swapped and 7 pages cached, 3 were dropped, and i_blocks
    // falls by 24 units of 512 bytes if pages are 4 KiB. The result is negative while
    // shmem_get_folio has added a folio to the cache but not yet counted it, which is why only
    // positive values are acted on.
    long freed = (long)(info->pages_allocated - info->pages_swapped - inode->i_mapping->nr_cached);
    if (freed > 0) {
        info->pages_allocated -= freed;
        inode->i_blocks -= (blkcnt_t)freed * (PAGE_SIZE / 512);
        shmem_unacct_blocks(inode, freed);
    }
}

// For callers that do not hold info_lock. Run it after folios have left the cache; running it
// again finds no difference and changes nothing.
void shmem_recalc_inode(inode *inode)
{
    shmem_inode *info = SHMEM_I(inode);
    unsigned long flags;
    spin_lock_irqsave(&info->info_lock, flags);
    shmem_recalc_locked(inode);
    spin_unlock_irqrestore(&info->info_lock, flags);
}

bool shmem_charge(inode *inode, long pages)
{
    if (!shmem_acct_blocks(inode, pages))
        return false;
    shmem_inode *info = SHMEM_I(inode);
    // nr_cached goes up before pages_allocated. In the other order a recalculation in between
    // would take the new pages for dropped ones and release their charge.
    inode->i_mapping->nr_cached += pages;
    unsigned long flags;
    spin_lock_irqsave(&info->info_lock, flags);
    info->pages_allocated += pages;
    inode->i_blocks += (blkcnt_t)pages * (PAGE_SIZE / 512);
    shmem_recalc_locked(inode);
    spin_unlock_irqrestore(&info->info_lock, flags);
    return true;
}

// Takes pages off the inode's counts and returns their charges. Unlike shmem_charge it leaves
// nr_cached alone.
void shmem_uncharge(inode *inode, long pages)
{
    shmem_inode *info = SHMEM_I(inode);
    unsigned long flags;
    spin_lock_irqsave(&info->info_lock, flags);
    info->pages_allocated -= pages;
    inode->i_blocks -= (blkcnt_t)pages * (PAGE_SIZE / 512);
    shmem_recalc_locked(inode);
    spin_unlock_irqrestore(&info->info_lock, flags);
    shmem_unacct_blocks(inode, pages);
}

// --- folios --------------------------------------------------------------------------------

#define SHMEM_MAX_INDEX (1UL << 51)

// On success *foliop is locked and carries a reference the caller must drop. SHMEM_GET_READ may
// also return 0 with *foliop null, which means a hole. In the write and fallocate modes the folio
// may not be up to date, so its contents must not be shown before they are filled.
int shmem_get_folio(inode *inode, unsigned long index, folio **foliop, enum shmem_get_mode sgp)
{
    address_space *mapping = inode->i_mapping;
    shmem_inode *info = SHMEM_I(inode);
    bool recounted = false;
    *foliop = nullptr;
    // With 4 KiB pages, index 1 << 51 is byte offset 1 << 63, one past the largest loff_t.
    // Refusing it here keeps the shifts below from overflowing.
    if (index >= SHMEM_MAX_INDEX)
        return -EFBIG;
repeat:
    if (sgp <= SHMEM_GET_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode))
        return -EINVAL;
    folio *f = __filemap_get_folio(mapping, index, GETF_LOCK, 0);
    if (f) {
        if (folio_test_uptodate(f)) {
            *foliop = f;
            return 0;
        }
        // left by fallocate, never written
        if (sgp == SHMEM_GET_WRITE) {
            *foliop = f;
            return 0;
        }
        if (sgp == SHMEM_GET_READ) {
            folio_unlock(f);
            folio_put(f);
            return 0;
        }
        // Modes other than read and write zero a folio left by an earlier fallocate and mark it up
        // to date.
        goto clear;
    }
    if (sgp == SHMEM_GET_READ)
        return 0;
    if (sgp == SHMEM_GET_NOALLOC)
        return -ENOENT;

    if (!shmem_acct_blocks(inode, 1)) {
        // pages truncated meanwhile may still be counted: recount once
        if (!recounted) {
            // Set once per call and kept across the jump back, so a mount that is really full ends
            // in -ENOSPC instead of looping.
            recounted = true;
            shmem_recalc_inode(inode);
            goto repeat;
        }
        return -ENOSPC;
    }
    f = filemap_alloc_folio(mapping_gfp_mask(mapping), 0);
    if (!f) {
        shmem_unacct_blocks(inode, 1);
        return -ENOMEM;
    }
    {
        int error = filemap_add_folio(mapping, f, index, mapping_gfp_mask(mapping));
        if (error) {
            folio_put(f);
            shmem_unacct_blocks(inode, 1);
            // Another thread filled this index first. Our folio and its charge are already given
            // back, and the retry finds the other one.
            if (error == -EEXIST)
                goto repeat;
            return error;
        }
    }
    {
        unsigned long flags;
        // Counted only after the folio is in the cache, so pages_allocated does not run ahead of
        // nr_cached and get trimmed by a recalculation.
        spin_lock_irqsave(&info->info_lock, flags);
        info->pages_allocated++;
        inode->i_blocks += PAGE_SIZE / 512;
        shmem_recalc_locked(inode);
        spin_unlock_irqrestore(&info->info_lock, flags);
    }
    // Returned without being zeroed or marked up to date: shmem_write_begin clears what the write
    // does not cover, and a fallocated page reads as a hole until it is written.
    if (sgp == SHMEM_GET_WRITE || sgp == SHMEM_GET_FALLOC) {
        *foliop = f;
        return 0;
    }
clear:
    folio_zero_range(f, 0, folio_size(f));
    flush_dcache_folio(f);
    folio_mark_uptodate(f);
    // The size is checked again because a truncation may have passed this index after the first
    // check but before the folio was added, and so have missed it.
    if (sgp <= SHMEM_GET_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode)) {
        // truncated meanwhile: give the page back
        folio_unlock(f);
        folio_put(f);
        truncate_inode_pages_range(mapping, (loff_t)index << PAGE_SHIFT, -1);
        shmem_recalc_inode(inode);
        return -EINVAL;
    }
    *foliop = f;
    return 0;
}

// --- inodes --------------------------------------------------------------------------------

inode *shmem_alloc_inode(super_block *sb)
{
    shmem_inode *info = (shmem_inode *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
    if (!info)
        return nullptr;
    return &info->vfs_inode;
}

void shmem_free_in_core_inode(inode *inode)
{
    // Only short links own a separately allocated target, the copy shmem_symlink makes.
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_link);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

// Slab constructor: it prepares an object when the cache creates it, not at each allocation, so
// shmem_get_inode sets the other fields every time.
static void shmem_init_once(void *p)
{
    shmem_inode *info = (shmem_inode *)p;
    inode_init_once(&info->vfs_inode);
}

// Returns null both when the mount has no slot left and when memory runs out; the callers in
// shmem_dir.cpp report either as -ENOSPC. dir may be null, in which case no attribute flags are
// inherited.
inode *shmem_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev, unsigned long flags)
{
    ino_t ino;
    if (shmem_reserve_inode(sb, &ino))
        return nullptr;
    inode *inode = new_inode(sb);
    if (!inode) {
        shmem_free_inode(sb);
        return nullptr;
    }
    inode->i_ino = ino;
    inode_init_owner(&init_user_ns, inode, dir, mode);
    inode->i_blocks = 0;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    inode->i_generation = get_random_u32();
    shmem_inode *info = SHMEM_I(inode);
    spin_lock_init(&info->info_lock);
    info->seals = F_SEAL_SEAL;
    // Decides for the inode's whole life how memory is committed: page by page if set, by file
    // size if clear.
    info->acct_flags = flags & VM_NORESERVE;
    info->pages_allocated = 0;
    info->pages_swapped = 0;
    info->falloc_end = 0;
    simple_xattrs_init(&info->xattr_list);
    info->creation_time = inode->i_mtime;
    // no-dump and no-atime are inherited from the directory
    info->attr_flags = dir ? (SHMEM_I((struct inode *)dir)->attr_flags & (FS_NODUMP_FL | FS_NOATIME_FL)) : 0;
    if (info->attr_flags)
        shmem_set_inode_flags(inode, info->attr_flags);
    inode->i_mapping->aops = &shmem_aops;
    mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
    // FIXME: the pages become swap-backed and evictable once swap exists;
    // until then reclaim must leave them alone
    mapping_set_unevictable(inode->i_mapping);
    switch (mode & S_IFMT) {
    default:
        inode->i_op = &shmem_special_inode_operations;
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_op = &shmem_file_inode_operations;
        inode->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        // A directory holds a second link for its own "." entry, which shmem_rmdir drops before
        // shmem_unlink drops the first. The size starts at two entries and then moves by one entry
        // per name.
        inc_nlink(inode);
        inode->i_size = 2 * BOGO_DIRENT_SIZE;
        inode->i_op = &shmem_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        break;
    // shmem_symlink sets i_op itself, since the choice depends on the target's length.
    case S_IFLNK:
        break;
    }
    return inode;
}

void shmem_evict_inode(inode *inode)
{
    shmem_inode *info = SHMEM_I(inode);
    if (inode->i_mapping->aops == &shmem_aops && S_ISREG(inode->i_mode)) {
        // Returns the size-based commitment, rounded up to pages: 10000 bytes give 3 pages of 4
        // KiB. It must be computed before i_size is cleared below.
        if (!(info->acct_flags & VM_NORESERVE))
            vm_unacct_memory((long)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT));
        inode->i_size = 0;
    }
    truncate_inode_pages_final(&inode->i_data);
    // Must follow the truncation, which empties the cache but leaves the charges in place.
    // i_blocks should then be 0, as the warning below checks.
    shmem_recalc_inode(inode);
    simple_xattrs_free(&info->xattr_list);
    WARN_ON(inode->i_blocks);
    shmem_free_inode(inode->i_sb);
    clear_inode(inode);
}

static int __init shmem_init_inodecache(void)
{
    // The flag makes a failure here panic, so the pointer is used without a null check.
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode), 0,
                                           SLAB_PANIC_ON_FAILURE, shmem_init_once);
    return 0;
}
core_initcall(shmem_init_inodecache);
