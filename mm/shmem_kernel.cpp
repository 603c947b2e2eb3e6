// Services tmpfs gives other kernel code: reading a page of a tmpfs mapping,
// the huge-folio decision and the global huge-folio knob.
#include <ovrel/shmem_fs.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/mm.h>
#include <ovrel/mount.h>
#include <ovrel/pagemap.h>
#include <ovrel/string.h>
#include <ovrel/sysfs.h>

// Hands kernel callers a page of a tmpfs file, decides whether a file offset may use a huge folio,
// and shows or sets the global huge-folio knob. The decision weighs the vma's flags, then
// shmem_huge_global, then the mount's huge_policy. Storing an ordinary word in the knob updates
// both the global value and the internal mount's policy, while other mounts keep theirs. The page
// reader returns an unlocked page whose reference the caller must drop.
page *shmem_read_mapping_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
    // FIXME: the caller's allocation flags matter once swap-in allocates
    (void)gfp;
    folio *f;
    int error = shmem_get_folio(mapping->host, index, &f, SHMEM_GET_CACHE);
    if (error)
        return (page *)ERR_PTR(error);
    folio_unlock(f);
    // A folio can span many pages, so pick the one for index: in a folio starting at 1024, index
    // 1030 is subpage 6.
    page *p = folio_page(f, index - f->page.index);
    if (PageHWPoison(p)) {
        folio_put(f);
        return (page *)ERR_PTR(-EIO);
    }
    return p;
}

bool shmem_is_huge(const vm_area_struct *vma, inode *inode, unsigned long index, bool force)
{
    if (!S_ISREG(inode->i_mode))
        return false;
    if (vma && ((vma->vm_flags & VM_NOHUGEPAGE) || (vma->vm_mm && test_bit(MMF_DISABLE_THP, &vma->vm_mm->flags))))
        return false;
    // Deny is tested before force, so it wins even when the caller passes force; a vma that opted
    // out has already beaten both.
    if (shmem_huge_global == HUGE_DENY)
        return false;
    if (force || shmem_huge_global == HUGE_FORCE)
        return true;
    switch (SHMEM_SB(inode->i_sb)->huge_policy) {
    case HUGE_ALWAYS:
        return true;
    case HUGE_WITHIN_SIZE: {
        unsigned long size = (unsigned long)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
        // The file must reach the end of the 512-page block holding index: 600 rounds up to 1024,
        // so a file of 1023 pages falls through to the advise test.
        if (size >= ((index + 1 + 511) & ~511UL))
            return true;
        fallthrough;
    }
    case HUGE_ADVISE:
        return vma && (vma->vm_flags & VM_HUGEPAGE);
    default:
        return false;
    }
}

// Knob words in the order they are shown, with their values.
static const struct {
    const char *name;
    signed char value;
} shmem_knob_words[] = {
    {"always", HUGE_ALWAYS}, {"within_size", HUGE_WITHIN_SIZE}, {"advise", HUGE_ADVISE},
    {"never", HUGE_NEVER},   {"deny", HUGE_DENY},               {"force", HUGE_FORCE},
};

ssize_t shmem_enabled_show(char *buf)
{
    int len = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(shmem_knob_words); i++) {
        const char *sep = i ? " " : "";
        if (shmem_knob_words[i].value == shmem_huge_global)
            len += sysfs_emit_at(buf, len, "%s[%s]", sep, shmem_knob_words[i].name);
        else
            len += sysfs_emit_at(buf, len, "%s%s", sep, shmem_knob_words[i].name);
    }
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

ssize_t shmem_enabled_store(const char *buf, size_t count)
{
    char tmp[16];
    if (count + 1 > sizeof(tmp))
        return -EINVAL;
    memcpy(tmp, buf, count);
    tmp[count] = 0;
    // Drop the newline that echo adds, since the compare below needs an exact match.
    if (count && tmp[count - 1] == '\n')
        tmp[count - 1] = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(shmem_knob_words); i++) {
        if (strcmp(tmp, shmem_knob_words[i].name))
            continue;
        signed char value = shmem_knob_words[i].value;
        shmem_huge_global = value;
        // the four ordinary words also set the internal mount's policy
        if (value >= HUGE_NEVER && !IS_ERR_OR_NULL(shmem_internal_mount))
            SHMEM_SB(shmem_internal_mount->mnt_sb)->huge_policy = value;
        return (ssize_t)count;
    }
    return -EINVAL;
}
