// What the core writers write with: bounded writes and skips (holes in a
// seekable file, zeros into a pipe), whole user pages, and the snapshot of
// the memory areas that decides how much of each is dumped.
#include <ovrel/coredump.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/highmem.h>
#include <ovrel/mm.h>
#include <ovrel/mm_types.h>
#include <ovrel/mmap_lock.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/uaccess.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>

// Writes nr bytes at the file's dump position.
static int __dump_emit(dump_context *cprm, const void *addr, int nr)
{
    file *f = cprm->file;
    if ((u64)cprm->written + (u64)nr > cprm->limit)
        return 0;
    if (dump_interrupted())
        return 0;
    loff_t pos = f->f_pos;
    ssize_t n = __kernel_write(f, addr, (size_t)nr, &pos);
    if (n != nr)
        return 0;
    f->f_pos = pos;
    cprm->written += n;
    cprm->pos += n;
    return 1;
}

static int __dump_skip(dump_context *cprm, size_t nr)
{
    file *f = cprm->file;
    if (f->f_mode & FMODE_LSEEK) {
        // a hole: the position moves, nothing is written or counted
        if (dump_interrupted())
            return 0;
        f->f_pos += (loff_t)nr;
        cprm->pos += (loff_t)nr;
        return 1;
    }
    // a pipe cannot hold a hole: zeros, counted against the limit
    static const char zeroes[PAGE_SIZE] = {};
    while (nr > PAGE_SIZE) {
        if (!__dump_emit(cprm, zeroes, PAGE_SIZE))
            return 0;
        nr -= PAGE_SIZE;
    }
    return __dump_emit(cprm, zeroes, (int)nr);
}

int dump_emit(dump_context *cprm, const void *addr, int nr)
{
    if (cprm->to_skip) {
        if (!__dump_skip(cprm, (size_t)cprm->to_skip))
            return 0;
        cprm->to_skip = 0;
    }
    return __dump_emit(cprm, addr, nr);
}

void dump_skip(dump_context *cprm, size_t nr) { cprm->to_skip += (loff_t)nr; }

void dump_skip_to(dump_context *cprm, unsigned long pos) { cprm->to_skip = (loff_t)pos - cprm->pos; }

int dump_align(dump_context *cprm, int align)
{
    if (align <= 0 || (align & (align - 1)))
        return 0;
    loff_t mod = (cprm->pos + cprm->to_skip) & (align - 1);
    if (mod)
        cprm->to_skip += align - mod;
    return 1;
}

// One present page, written whole after any pending skip.
static int dump_page(dump_context *cprm, page *pg)
{
    if (cprm->to_skip) {
        if (!__dump_skip(cprm, (size_t)cprm->to_skip))
            return 0;
        cprm->to_skip = 0;
    }
    void *addr = kmap_local_page(pg);
    int ret = __dump_emit(cprm, addr, PAGE_SIZE);
    kunmap_local(addr);
    return ret;
}

int dump_user_range(dump_context *cprm, unsigned long start, unsigned long len)
{
    for (unsigned long addr = start; addr < start + len; addr += PAGE_SIZE) {
        page *pg = get_dump_page(addr);
        if (pg) {
            int stop = !dump_page(cprm, pg);
            put_page(pg);
            if (stop)
                return 0;
        } else {
            // never touched: a hole
            dump_skip(cprm, PAGE_SIZE);
        }
    }
    return 1;
}

// ---- the memory-area snapshot ----

// The dump-filter bits (of the address space's flag word, shifted down).
#define DUMP_ANON_PRIVATE 0
#define DUMP_ANON_SHARED 1
#define DUMP_MAPPED_PRIVATE 2
#define DUMP_MAPPED_SHARED 3
#define DUMP_ELF_HEADERS 4
#define DUMP_HUGETLB_PRIVATE 5
#define DUMP_HUGETLB_SHARED 6

static bool filter_has(unsigned long mm_flags, int bit)
{
    return (mm_flags >> MMF_DUMP_FILTER_SHIFT) & (1UL << bit);
}

// Marks an area that may begin with an ELF header, resolved after the lock.
#define DUMP_SIZE_MAYBE_ELFHDR_PLACEHOLDER 1

static unsigned long vma_dump_size(vm_area_struct *vma, unsigned long mm_flags)
{
    unsigned long whole = vma->vm_end - vma->vm_start;
    // named special areas (the vDSO and its kind) are always whole
    if (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma))
        return whole;
    if (vma->vm_flags & VM_DONTDUMP)
        return 0;
    if (vma->vm_flags & VM_HUGETLB) {
        if ((vma->vm_flags & VM_SHARED) && filter_has(mm_flags, DUMP_HUGETLB_SHARED))
            return whole;
        if (!(vma->vm_flags & VM_SHARED) && filter_has(mm_flags, DUMP_HUGETLB_PRIVATE))
            return whole;
        return 0;
    }
    if (vma->vm_flags & VM_IO)
        return 0;
    if (vma->vm_flags & VM_SHARED) {
        if (vma->vm_file && file_inode(vma->vm_file)->i_nlink == 0 ?
                filter_has(mm_flags, DUMP_ANON_SHARED) :
                filter_has(mm_flags, DUMP_MAPPED_SHARED))
            return whole;
        return 0;
    }
    if (vma->anon_vma && filter_has(mm_flags, DUMP_ANON_PRIVATE))
        return whole;
    if (!vma->vm_file)
        return 0;
    if (filter_has(mm_flags, DUMP_MAPPED_PRIVATE))
        return whole;
    if (filter_has(mm_flags, DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
        if (file_inode(vma->vm_file)->i_mode & 0111)
            return PAGE_SIZE;
        return DUMP_SIZE_MAYBE_ELFHDR_PLACEHOLDER;
    }
    return 0;
}

bool dump_vma_snapshot(dump_context *cprm)
{
    mm_struct *mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return false;
    cprm->vma_data_size = 0;
    cprm->vma_count = mm->map_count;
    size_t bytes;
    if (__builtin_mul_overflow((size_t)cprm->vma_count, sizeof(vma_dump_record), &bytes))
        cprm->vma_meta = nullptr;
    else
        cprm->vma_meta = (vma_dump_record *)kvmalloc(bytes, GFP_KERNEL);
    if (!cprm->vma_meta) {
        mmap_write_unlock(mm);
        return false;
    }
    int i = 0;
    VMA_ITERATOR(vmi, mm, 0);
    for (vm_area_struct *vma = vma_next(&vmi); vma && i < cprm->vma_count; vma = vma_next(&vmi), i++) {
        vma_dump_record *m = &cprm->vma_meta[i];
        m->start = vma->vm_start;
        m->end = vma->vm_end;
        m->flags = vma->vm_flags;
        m->pgoff = vma->vm_pgoff;
        m->file = vma->vm_file;
        if (m->file)
            get_file(m->file);
        m->dump_size = vma_dump_size(vma, cprm->mm_flags);
    }
    cprm->vma_count = i;
    mmap_write_unlock(mm);

    for (i = 0; i < cprm->vma_count; i++) {
        vma_dump_record *m = &cprm->vma_meta[i];
        if (m->dump_size == DUMP_SIZE_MAYBE_ELFHDR_PLACEHOLDER) {
            // reading user memory may fault: only now, outside the lock
            char magic[4];
            m->dump_size = 0;
            if (!copy_from_user(magic, (const void __user *)m->start, sizeof(magic)) &&
                magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
                m->dump_size = PAGE_SIZE;
        }
        cprm->vma_data_size += m->dump_size;
    }
    return true;
}

void dump_vma_snapshot_free(dump_context *cprm)
{
    for (int i = 0; i < cprm->vma_count; i++)
        if (cprm->vma_meta[i].file)
            fput(cprm->vma_meta[i].file);
    kvfree(cprm->vma_meta);
    cprm->vma_meta = nullptr;
}
