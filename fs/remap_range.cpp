// Cloning and deduplicating file ranges: the checks every block-sharing
// file system runs first, the byte comparison of two ranges through the page
// cache, and the work behind FICLONE, FICLONERANGE and FIDEDUPERANGE. The
// sharing itself is each file system's remap_file_range.
#include <ovrel/remap_range.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_masks.h>
#include <ovrel/fs_super.h>
#include <ovrel/fdtable.h>
#include <ovrel/mount.h>
#include <ovrel/pagemap.h>
#include <ovrel/mm.h>
#include <ovrel/highmem.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/string.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/bug.h>
#include <uapi/ovrel/fs_ioctl.h>

// FIXME: access and modify notifications once file notification exists.
static inline void remap_notify(file *in, file *out) {}

// Positions and length must be sane before anything is looked at.
static int remap_verify_area(file *f, loff_t pos, loff_t len, bool write)
{
    if (unlikely(pos < 0 || len < 0))
        return -EINVAL;
    if (unlikely((loff_t)((u64)pos + (u64)len) < pos))
        return -EINVAL;
    // FIXME: the security module's file-permission decision (read for the
    // source, write for the destination) once the framework has the hook.
    (void)f;
    (void)write;
    return 0;
}

// Length and alignment rules of a remap: 0 with *req_count possibly
// shortened, or an error.
static int generic_remap_checks(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out,
                                loff_t *req_count, unsigned int remap_flags)
{
    inode *inode_in = file_in->f_mapping->host;
    inode *inode_out = file_out->f_mapping->host;
    u64 count = (u64)*req_count;
    u64 bcount;
    loff_t size_in, size_out;
    loff_t bs = (loff_t)inode_out->i_sb->s_blocksize;

    // the whole range must be block-aligned on both sides
    if (!IS_ALIGNED(pos_in, bs) || !IS_ALIGNED(pos_out, bs))
        return -EINVAL;
    if ((u64)pos_in + count < (u64)pos_in || (u64)pos_out + count < (u64)pos_out)
        return -EINVAL;
    size_in = i_size_read(inode_in);
    size_out = i_size_read(inode_out);
    // dedupe needs both ranges wholly inside their files
    if ((remap_flags & REMAP_FILE_DEDUP) &&
        (pos_in >= size_in || pos_in + (loff_t)count > size_in || pos_out >= size_out ||
         pos_out + (loff_t)count > size_out))
        return -EINVAL;
    // a clone starts inside the source
    if (pos_in >= size_in)
        return -EINVAL;
    count = min(count, (u64)(size_in - pos_in));

    loff_t lcount = (loff_t)count;
    int ret = generic_write_check_limits(file_out, pos_out, &lcount);
    if (ret)
        return ret;
    count = (u64)lcount;

    // a partial last block may be shared only when the source range ends at
    // the source's end (and, deduplicating, the destination's too)
    if (pos_in + (loff_t)count == size_in &&
        (!(remap_flags & REMAP_FILE_DEDUP) || pos_out + (loff_t)count == size_out)) {
        bcount = ALIGN((u64)size_in, (u64)bs) - (u64)pos_in;
    } else {
        if (!IS_ALIGNED(count, (u64)bs))
            count = ALIGN_DOWN(count, (u64)bs);
        bcount = count;
    }
    // ranges of one file must not overlap
    if (inode_in == inode_out && (u64)pos_out + bcount > (u64)pos_in &&
        (u64)pos_out < (u64)pos_in + bcount)
        return -EINVAL;
    if (*req_count != (loff_t)count && !(remap_flags & REMAP_FILE_CAN_SHORTEN))
        return -EINVAL;
    *req_count = (loff_t)count;
    return 0;
}

// The folio holding pos, read if needed; an error pointer on a read error.
static folio *vfs_dedupe_get_folio(file *f, loff_t pos)
{
    return read_mapping_folio(f->f_mapping, (unsigned long)(pos >> PAGE_SHIFT), f);
}

// Locks two folios in index order (once when they are the same).
static void vfs_lock_two_folios(folio *a, folio *b)
{
    if (folio_index(a) > folio_index(b))
        swap(a, b);
    folio_lock(a);
    if (a != b)
        folio_lock(b);
}

static void vfs_unlock_two_folios(folio *a, folio *b)
{
    folio_unlock(a);
    if (a != b)
        folio_unlock(b);
}

// Compares len bytes at the two positions: 0 with *is_same set, or an error.
static int vfs_dedupe_file_range_compare(file *src, loff_t srcoff, file *dest, loff_t dstoff,
                                         loff_t len, bool *is_same)
{
    bool same = true;
    int error = -EINVAL;

    while (len) {
        loff_t srcoff_in = srcoff & (PAGE_SIZE - 1), dstoff_in = dstoff & (PAGE_SIZE - 1);
        loff_t cmp_len = min(min((loff_t)PAGE_SIZE - srcoff_in, (loff_t)PAGE_SIZE - dstoff_in), len);
        if (cmp_len <= 0)
            goto out_error;

        folio *src_folio = vfs_dedupe_get_folio(src, srcoff);
        if (IS_ERR(src_folio)) {
            error = (int)PTR_ERR(src_folio);
            goto out_error;
        }
        folio *dst_folio = vfs_dedupe_get_folio(dest, dstoff);
        if (IS_ERR(dst_folio)) {
            error = (int)PTR_ERR(dst_folio);
            folio_put(src_folio);
            goto out_error;
        }
        vfs_lock_two_folios(src_folio, dst_folio);
        // truncated or unreadable meanwhile: the data cannot be the same
        if (!folio_test_uptodate(src_folio) || !folio_test_uptodate(dst_folio) ||
            folio_mapping_raw(src_folio) != src->f_mapping ||
            folio_mapping_raw(dst_folio) != dest->f_mapping) {
            same = false;
        } else {
            flush_dcache_folio(src_folio);
            flush_dcache_folio(dst_folio);
            const char *s = (const char *)folio_address(src_folio) + (srcoff - folio_pos(src_folio));
            const char *d = (const char *)folio_address(dst_folio) + (dstoff - folio_pos(dst_folio));
            if (memcmp(s, d, (size_t)cmp_len))
                same = false;
        }
        vfs_unlock_two_folios(src_folio, dst_folio);
        folio_put(dst_folio);
        folio_put(src_folio);
        if (!same)
            break;
        srcoff += cmp_len;
        dstoff += cmp_len;
        len -= cmp_len;
    }
    *is_same = same;
    return 0;
out_error:
    return error;
}

int __generic_remap_file_range_prep(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out,
                                    loff_t *len, unsigned int remap_flags,
                                    const iomap_ops *dax_read_ops)
{
    inode *inode_in = file_inode(file_in);
    inode *inode_out = file_inode(file_out);
    bool same_inode = inode_in == inode_out;
    int ret;

    if (IS_IMMUTABLE(inode_out))
        return -EPERM;
    if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
        return -ETXTBSY;
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
        return -EINVAL;

    // length 0: to the source's end
    if (*len == 0) {
        loff_t isize = i_size_read(inode_in);
        if ((remap_flags & REMAP_FILE_DEDUP) || pos_in == isize)
            return 0;
        if (pos_in > isize)
            return -EINVAL;
        *len = isize - pos_in;
        if (*len == 0)
            return 0;
    }

    ret = generic_remap_checks(file_in, pos_in, file_out, pos_out, len, remap_flags);
    if (ret || *len == 0)
        return ret;

    // no direct I/O may race with the sharing
    inode_dio_wait(inode_in);
    if (!same_inode)
        inode_dio_wait(inode_out);
    ret = filemap_write_and_wait_range(inode_in->i_mapping, pos_in, pos_in + *len - 1);
    if (ret)
        return ret;
    ret = filemap_write_and_wait_range(inode_out->i_mapping, pos_out, pos_out + *len - 1);
    if (ret)
        return ret;

    if (remap_flags & REMAP_FILE_DEDUP) {
        bool is_same = false;
        ret = vfs_dedupe_file_range_compare(file_in, pos_in, file_out, pos_out, *len, &is_same);
        if (ret)
            return ret;
        if (!is_same)
            return -EBADE;
    }

    // a partial last block landing inside the destination would drag the
    // source's bytes past its end along: share whole blocks only
    {
        loff_t mask = (loff_t)i_blocksize(inode_in) - 1;
        if ((*len & mask) && pos_out + *len < i_size_read(inode_out)) {
            if (!(remap_flags & REMAP_FILE_CAN_SHORTEN))
                return (remap_flags & REMAP_FILE_DEDUP) ? -EBADE : -EINVAL;
            *len &= ~mask;
        }
    }

    if (!(remap_flags & REMAP_FILE_DEDUP))
        ret = file_modified(file_out);
    return ret;
}

int generic_remap_file_range_prep(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out,
                                  loff_t *len, unsigned int remap_flags)
{
    return __generic_remap_file_range_prep(file_in, pos_in, file_out, pos_out, len, remap_flags,
                                           nullptr);
}

loff_t do_clone_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out, loff_t len,
                           unsigned int remap_flags)
{
    // clones never carry the dedupe flag
    WARN_ON_ONCE(remap_flags & REMAP_FILE_DEDUP);

    if (file_inode(file_in)->i_sb != file_inode(file_out)->i_sb)
        return -EXDEV;
    loff_t ret = generic_file_rw_checks(file_in, file_out);
    if (ret < 0)
        return ret;
    if (!file_in->f_op->remap_file_range)
        return -EOPNOTSUPP;
    ret = remap_verify_area(file_in, pos_in, len, false);
    if (ret)
        return ret;
    ret = remap_verify_area(file_out, pos_out, len, true);
    if (ret)
        return ret;
    ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
    if (ret < 0)
        return ret;
    remap_notify(file_in, file_out);
    return ret;
}

loff_t vfs_clone_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out, loff_t len,
                            unsigned int remap_flags)
{
    bool reg = S_ISREG(file_inode(file_out)->i_mode);
    if (reg)
        sb_start_write(file_inode(file_out)->i_sb);
    loff_t ret = do_clone_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
    if (reg)
        sb_end_write(file_inode(file_out)->i_sb);
    return ret;
}

// May the caller deduplicate into this destination?
static bool may_dedupe_file(file *f)
{
    user_namespace *mnt_userns = mnt_user_ns(f->f_path.mnt);
    inode *ino = file_inode(f);
    if (capable(CAP_SYS_ADMIN))
        return true;
    if (f->f_mode & FMODE_WRITE)
        return true;
    if (uid_eq(current_fsuid(), i_uid_into_mnt(mnt_userns, ino)))
        return true;
    if (!inode_permission(mnt_userns, ino, MAY_WRITE))
        return true;
    return false;
}

loff_t vfs_dedupe_file_range_one(file *src_file, loff_t src_pos, file *dst_file, loff_t dst_pos,
                                 loff_t len, unsigned int remap_flags)
{
    WARN_ON_ONCE(remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));

    loff_t ret = mnt_want_write_file(dst_file);
    if (ret)
        return ret;
    ret = remap_verify_area(src_file, src_pos, len, false);
    if (ret)
        goto out_drop_write;
    ret = remap_verify_area(dst_file, dst_pos, len, true);
    if (ret)
        goto out_drop_write;
    ret = -EPERM;
    if (!may_dedupe_file(dst_file))
        goto out_drop_write;
    ret = -EXDEV;
    if (file_inode(src_file)->i_sb != file_inode(dst_file)->i_sb)
        goto out_drop_write;
    ret = -EISDIR;
    if (S_ISDIR(file_inode(dst_file)->i_mode))
        goto out_drop_write;
    ret = -EINVAL;
    if (!dst_file->f_op->remap_file_range)
        goto out_drop_write;
    ret = 0;
    if (len == 0)
        goto out_drop_write;
    ret = dst_file->f_op->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
                                           remap_flags | REMAP_FILE_DEDUP);
out_drop_write:
    mnt_drop_write_file(dst_file);
    return ret;
}

int vfs_dedupe_file_range(file *f, file_dedupe_range *same)
{
    inode *src = file_inode(f);
    u64 off = same->src_offset;
    u64 len = same->src_length;
    u16 count = same->dest_count;
    loff_t deduped;
    int ret;

    if (!(f->f_mode & FMODE_READ))
        return -EINVAL;
    if (same->reserved1 || same->reserved2)
        return -EINVAL;
    if (S_ISDIR(src->i_mode))
        return -EISDIR;
    if (!S_ISREG(src->i_mode))
        return -EINVAL;
    if (!f->f_op->remap_file_range)
        return -EOPNOTSUPP;
    ret = remap_verify_area(f, (loff_t)off, (loff_t)len, false);
    if (ret < 0)
        return ret;
    if (off + len > (u64)i_size_read(src))
        return -EINVAL;
    // a bounded amount of work per request
    len = min_t(u64, len, (u64)DEDUPE_MAX_BYTES);

    for (u16 i = 0; i < count; i++) {
        same->info[i].bytes_deduped = 0ULL;
        same->info[i].status = FILE_DEDUPE_RANGE_SAME;
    }
    for (u16 i = 0; i < count; i++) {
        file_dedupe_range_info *info = &same->info[i];
        fd dst_fd = fdget((unsigned int)info->dest_fd);
        if (fd_empty(dst_fd)) {
            info->status = -EBADF;
            goto next_loop;
        }
        if (info->reserved) {
            info->status = -EINVAL;
            goto next_fdput;
        }
        deduped = vfs_dedupe_file_range_one(f, (loff_t)off, fd_file(dst_fd),
                                            (loff_t)info->dest_offset, (loff_t)len,
                                            REMAP_FILE_CAN_SHORTEN);
        if (deduped == -EBADE)
            info->status = FILE_DEDUPE_RANGE_DIFFERS;
        else if (deduped < 0)
            info->status = (s32)deduped;
        else
            info->bytes_deduped = len;
    next_fdput:
        fdput(dst_fd);
    next_loop:
        if (fatal_signal_pending(current))
            break;
    }
    return 0;
}
