// tmpfs: a user program over a small mount, and the unlinked memory files
// other subsystems take from the internal mount.
#include <ovrel/ktest.h>
#include <ovrel/err.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/mm.h>
#include <ovrel/pagemap.h>
#include <ovrel/shmem_fs.h>
#include <ovrel/mount.h>
#include <ovrel/string.h>
#include "ktest_user.h"

KTEST(tmpfs_user_files)
{
    int status = -1;
    KEXPECT(ktest_user_run_named("tmpfs_files", &status) == 0);
    if (status != 0)
        pr_err("ktest: user program tmpfs_files: status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
}

// An unlinked file: its size as asked, pages counted while they exist and
// given back by truncation; refusals for bad sizes.
KTEST(tmpfs_file_setup)
{
    KEXPECT(PTR_ERR(shmem_file_setup("bad", -1, 0)) == -EINVAL);
    file *f = shmem_kernel_file_setup("ktest", 3 * PAGE_SIZE, 0);
    KASSERT(!IS_ERR(f));
    inode *inode = file_inode(f);
    KEXPECT(inode->i_size == 3 * (loff_t)PAGE_SIZE && inode->i_nlink == 0 && (inode->i_flags & S_PRIVATE));
    folio *fo = nullptr;
    KEXPECT(shmem_get_folio(inode, 1, &fo, SHMEM_GET_READ) == 0 && fo == nullptr); // a hole stays a hole
    KEXPECT(shmem_get_folio(inode, 3, &fo, SHMEM_GET_CACHE) == -EINVAL);           // beyond the end
    KASSERT(shmem_get_folio(inode, 1, &fo, SHMEM_GET_CACHE) == 0 && fo);
    KEXPECT(folio_test_uptodate(fo));
    folio_unlock(fo);
    folio_put(fo);
    KEXPECT(SHMEM_I(inode)->pages_allocated == 1 && inode->i_blocks == 8);
    shmem_truncate_range(inode, 0, -1);
    KEXPECT(SHMEM_I(inode)->pages_allocated == 0 && inode->i_blocks == 0);
    fput(f);
}

// The global huge-folio knob: its text, the words it takes, and refusals
// that change nothing.
KTEST(tmpfs_huge_knob)
{
    // the knob writes into a sysfs page
    char *buf = (char *)__get_free_page(GFP_KERNEL);
    KASSERT(buf);
    signed char saved = shmem_huge_global;
    KEXPECT(shmem_enabled_store("never\n", 6) == 6);
    KEXPECT(shmem_enabled_show(buf) > 0 && !strcmp(buf, "always within_size advise [never] deny force\n"));
    KEXPECT(shmem_enabled_store("deny", 4) == 4);
    KEXPECT(shmem_enabled_show(buf) > 0 && !strcmp(buf, "always within_size advise never [deny] force\n"));
    KEXPECT(shmem_enabled_store("sometimes", 9) == -EINVAL);
    KEXPECT(shmem_enabled_store("never                ", 21) == -EINVAL);
    KEXPECT(shmem_huge_global == HUGE_DENY);
    KEXPECT(shmem_enabled_store("always", 6) == 6);
    KEXPECT(SHMEM_SB(shmem_internal_mount->mnt_sb)->huge_policy == HUGE_ALWAYS);
    KEXPECT(shmem_enabled_store("never", 5) == 5);
    KEXPECT(SHMEM_SB(shmem_internal_mount->mnt_sb)->huge_policy == HUGE_NEVER);
    shmem_huge_global = saved;
    free_page((unsigned long)buf);
}
