// Page-cache cases over an in-test mapping with RAM-only operations (a
// file whose data lives only in the page cache): the index, buffered reads
// and writes through iterators, truncation, write-back error cursors and
// the folio lock and bit waits.
#include <ovrel/ktest.h>
#include <ovrel/pagemap.h>
#include <ovrel/fs.h>
#include <ovrel/fs_super.h>
#include <ovrel/file.h>
#include <ovrel/uio.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/kthread.h>
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/percpu-rwsem.h>
#include <uapi/ovrel/fcntl.h>
#include <ovrel/mm.h>
#include <ovrel/uaccess.h>
#include <ovrel/irqflags.h>
#include <asm/sysreg.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include "ktest_mm.h"

namespace {

// ---- RAM operations of the in-test file ----
int fm_read_folio(file *, folio *f)
{
    folio_zero_range(f, 0, folio_size(f));
    folio_mark_uptodate(f);
    folio_unlock(f);
    return 0;
}

int fm_write_begin(file *, address_space *mapping, loff_t pos, unsigned int len, page **pagep, void **)
{
    page *pg = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT));
    if (!pg)
        return -ENOMEM;
    *pagep = pg;
    if (!PageUptodate(pg) && len != PAGE_SIZE) {
        // the bytes around the write must read as zeroes
        unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
        char *kaddr = (char *)page_address(pg);
        memset(kaddr, 0, from);
        memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
    }
    return 0;
}

int fm_write_end(file *, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied, page *pg, void *)
{
    if (!PageUptodate(pg)) {
        if (copied < len) {
            unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
            memset((char *)page_address(pg) + from + copied, 0, len - copied);
        }
        SetPageUptodate(pg);
    }
    inode *ino = mapping->host;
    if (pos + copied > i_size_read(ino))
        i_size_write(ino, pos + copied);
    (void)set_page_dirty(pg); // a RAM page has nowhere to be written back
    unlock_page(pg);
    put_page(pg);
    return (int)copied;
}

const address_space_operations fm_aops = {
    .read_folio = fm_read_folio,
    .dirty_folio = nullptr,
    .write_begin = fm_write_begin,
    .write_end = fm_write_end,
};

// One super block, inode and open file, allocated per case.
struct fm_fixture {
    super_block *sb;
    bool sb_ready;
    inode *ino;
    address_space *mapping;
    file *filp;

    bool init()
    {
        sb = (super_block *)kzalloc(sizeof(super_block), GFP_KERNEL);
        ino = (inode *)kzalloc(sizeof(inode), GFP_KERNEL);
        filp = (file *)kzalloc(sizeof(file), GFP_KERNEL);
        if (!sb || !ino || !filp)
            return false;
        sb->s_maxbytes = LLONG_MAX_OFFSET;
        sb->s_time_gran = 1;
        sb->s_time_min = -(1LL << 62);
        sb->s_time_max = 1LL << 62;
        // the freeze levels that writes and write faults pass
        for (auto &sem : sb->s_writers.rw_sem)
            if (percpu_init_rwsem(&sem))
                return false;
        sb_ready = true;
        ino->i_sb = sb;
        ino->i_mode = S_IFREG | 0644;
        // the file is on no mount, which time updates would ask for write access
        ino->i_flags |= S_NOCMTIME;
        ino->i_blkbits = PAGE_SHIFT;
        atomic_set(&ino->i_count, 1); // never offered to the inode LRU
        spin_lock_init(&ino->i_lock);
        init_rwsem(&ino->i_rwsem);
        mapping = &ino->i_data;
        mapping->host = ino;
        xa_init_flags(&mapping->folio_tree, XA_FLAG_LOCK_IRQ);
        init_rwsem(&mapping->invalidate_lock);
        init_rwsem(&mapping->i_mmap_rwsem);
        mapping->i_mmap = RB_ROOT_CACHED;
        mapping->aops = &fm_aops;
        mapping->alloc_mask = GFP_KERNEL;
        ino->i_mapping = mapping;
        open(filp);
        return true;
    }
    void open(file *f)
    {
        f->f_inode = ino;
        f->f_mapping = mapping;
        f->f_flags = O_NOATIME | O_RDWR;
        spin_lock_init(&f->f_lock);
        file_ra_state_init(&f->f_ra, mapping);
        f->f_wb_err = filemap_sample_wb_err(mapping);
    }
    void fini()
    {
        if (mapping)
            truncate_inode_pages_final(mapping);
        kfree(filp);
        kfree(ino);
        if (sb_ready)
            for (auto &sem : sb->s_writers.rw_sem)
                percpu_free_rwsem(&sem);
        kfree(sb);
    }

    ssize_t write(loff_t pos, const void *buf, size_t len)
    {
        kiocb iocb{};
        iocb.ki_filp = filp;
        iocb.ki_pos = pos;
        kvec kv{(void *)buf, len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, len);
        return generic_perform_write(&iocb, &it);
    }
    ssize_t read(loff_t pos, void *buf, size_t len)
    {
        kiocb iocb{};
        iocb.ki_filp = filp;
        iocb.ki_pos = pos;
        kvec kv{buf, len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, len);
        return generic_file_read_iter(&iocb, &it);
    }
};

folio *fm_new_folio()
{
    return filemap_alloc_folio(GFP_KERNEL, 0);
}

} // namespace

// Insertion, lookups, batches and the range questions.
KTEST(filemap_index)
{
    fm_fixture fx{};
    KASSERT(fx.init());
    address_space *m = fx.mapping;

    const unsigned long idx[] = {0, 1, 5};
    for (unsigned long i : idx) {
        folio *f = fm_new_folio();
        KASSERT(f);
        KEXPECT(filemap_add_folio(m, f, i, GFP_KERNEL) == 0);
        KEXPECT(folio_test_locked(f) && f->page.mapping == m && f->page.index == i);
        folio_mark_uptodate(f);
        folio_unlock(f);
        folio_put(f); // the cache keeps its own reference
    }
    KEXPECT(m->nr_cached == 3);

    // a second folio at an occupied index: refused, left as it came
    folio *dup = fm_new_folio();
    KASSERT(dup);
    KEXPECT(filemap_add_folio(m, dup, 1, GFP_KERNEL) == -EEXIST);
    KEXPECT(!folio_test_locked(dup) && !dup->page.mapping && folio_ref_count(dup) == 1);
    folio_put(dup);

    folio *f1 = filemap_get_folio(m, 1);
    KEXPECT(f1 && f1->page.index == 1 && folio_ref_count(f1) == 2);
    if (f1)
        folio_put(f1);
    KEXPECT(filemap_get_folio(m, 2) == nullptr);

    // GETF_NOWAIT on a locked folio: nothing, no reference kept
    folio *f0 = filemap_lock_folio(m, 0);
    KASSERT(f0);
    KEXPECT(__filemap_get_folio(m, 0, GETF_LOCK | GETF_NOWAIT, 0) == nullptr);
    KEXPECT(folio_ref_count(f0) == 2);
    folio_unlock(f0);
    folio_put(f0);

    // creation returns the new folio locked
    folio *c = __filemap_get_folio(m, 3, GETF_LOCK | GETF_CREATE, GFP_KERNEL);
    KASSERT(c);
    KEXPECT(folio_test_locked(c) && !folio_test_uptodate(c) && m->nr_cached == 4);
    folio_unlock(c);
    folio_put(c);

    // batches: all four folios, then start moves past the end
    folio_batch fb;
    folio_batch_init(&fb);
    unsigned long start = 0;
    KEXPECT(filemap_get_folios(m, &start, (unsigned long)-1, &fb) == 4);
    KEXPECT(start == (unsigned long)-1);
    folio_batch_release(&fb);
    start = 0;
    KEXPECT(filemap_get_folios_contig(m, &start, 10, &fb) == 2 && start == 2);
    folio_batch_release(&fb);

    // holes and data
    KEXPECT(page_cache_next_miss(m, 0, 10) == 2);
    KEXPECT(page_cache_next_miss(m, 0, 2) == 2); // a full window: index + n
    KEXPECT(page_cache_next_miss(m, 7, 0) == 7);
    KEXPECT(page_cache_prev_miss(m, 5, 3) == 4);
    KEXPECT(page_cache_prev_miss(m, 1, 2) == 0); // full: the last index scanned
    KEXPECT(filemap_range_has_page(m, 2 * 4096, 3 * 4096 - 1) == false);
    KEXPECT(filemap_range_has_page(m, 2 * 4096, 5 * 4096) == true);
    KEXPECT(filemap_range_has_page(m, 10, 5) == false);
    const loff_t SEEK_DATA_ = 3, SEEK_HOLE_ = 4;
    KEXPECT(mapping_seek_hole_data(m, 0, 8 * 4096, SEEK_HOLE_) == 2 * 4096);
    // index 3 is cached but stale: a hole for seeking
    KEXPECT(mapping_seek_hole_data(m, 2 * 4096, 8 * 4096, SEEK_DATA_) == 5 * 4096);
    KEXPECT(mapping_seek_hole_data(m, 6 * 4096, 8 * 4096, SEEK_DATA_) == -ENXIO);
    KEXPECT(mapping_seek_hole_data(m, 0, 2 * 4096, SEEK_HOLE_) == 2 * 4096); // fully cached: the end
    KEXPECT(mapping_seek_hole_data(m, 4096, 4096, SEEK_DATA_) == -ENXIO);

    // a value entry left where a folio was: handed back on insertion
    xa_lock_irq(&m->folio_tree);
    (void)__xa_store(&m->folio_tree, 7, xa_mk_value(42), GFP_ATOMIC);
    xa_unlock_irq(&m->folio_tree);
    void *shadow = nullptr;
    folio *s = fm_new_folio();
    KASSERT(s);
    __folio_set_locked(s);
    KEXPECT(__filemap_add_folio(m, s, 7, GFP_KERNEL, &shadow) == 0);
    KEXPECT(shadow == xa_mk_value(42));
    KEXPECT(__filemap_get_folio(m, 7, GETF_ENTRY, 0) == s);
    folio_put(s); // the lookup's
    folio_unlock(s);
    folio_put(s);

    // removal of one folio
    f1 = filemap_lock_folio(m, 1);
    KASSERT(f1);
    filemap_remove_folio(f1);
    KEXPECT(!f1->page.mapping && f1->page.index == 1 && m->nr_cached == 4);
    folio_unlock(f1);
    folio_put(f1);
    KEXPECT(filemap_get_folio(m, 1) == nullptr);
    fx.fini();
}

// Writes and reads through iterators: across folio boundaries, holes,
// the end of file.
KTEST(filemap_rw)
{
    fm_fixture fx{};
    KASSERT(fx.init());
    static char buf[3 * 4096];
    char msg[40];
    for (int i = 0; i < 40; i++)
        msg[i] = (char)('A' + i % 26);

    // across the boundary of pages 0 and 1
    KEXPECT(fx.write(4090, msg, 40) == 40);
    KEXPECT(i_size_read(fx.ino) == 4130);
    KEXPECT(fx.mapping->nr_cached == 2);
    memset(buf, 0x55, sizeof(buf));
    KEXPECT(fx.read(4090, buf, 40) == 40);
    KEXPECT(memcmp(buf, msg, 40) == 0);

    // the bytes before the write read as zeroes
    memset(buf, 0x55, sizeof(buf));
    KEXPECT(fx.read(0, buf, 4090) == 4090);
    bool zero = true;
    for (int i = 0; i < 4090; i++)
        zero &= buf[i] == 0;
    KEXPECT(zero);

    // at and across the end of file
    KEXPECT(fx.read(4130, buf, 10) == 0);
    KEXPECT(fx.read(5000, buf, 10) == 0);
    KEXPECT(fx.read(4120, buf, 100) == 10);
    KEXPECT(memcmp(buf, msg + 30, 10) == 0);

    // a write far beyond the end leaves a hole of zeroes; the hole's pages
    // are read in by read_folio
    KEXPECT(fx.write(5 * 4096 + 100, "tail", 4) == 4);
    KEXPECT(i_size_read(fx.ino) == 5 * 4096 + 104);
    memset(buf, 0x55, sizeof(buf));
    KEXPECT(fx.read(2 * 4096, buf, 3 * 4096) == 3 * 4096);
    zero = true;
    for (int i = 0; i < 3 * 4096; i++)
        zero &= buf[i] == 0;
    KEXPECT(zero);
    KEXPECT(fx.read(5 * 4096 + 100, buf, 100) == 4 && memcmp(buf, "tail", 4) == 0);

    // an overwrite inside one page keeps the rest
    KEXPECT(fx.write(4095, "xy", 2) == 2);
    KEXPECT(fx.read(4094, buf, 4) == 4);
    KEXPECT(buf[0] == msg[4] && buf[1] == 'x' && buf[2] == 'y' && buf[3] == msg[7]);

    // read-cache: up to date, with a reference
    page *pg = read_mapping_page(fx.mapping, 4, nullptr);
    KEXPECT(!IS_ERR(pg) && PageUptodate(pg));
    if (!IS_ERR(pg))
        put_page(pg);
    fx.fini();
}

// Truncation to a middle offset zeroes the partial folio, removes the rest.
KTEST(filemap_truncate)
{
    fm_fixture fx{};
    KASSERT(fx.init());
    static char buf[3 * 4096];
    memset(buf, 0xAA, sizeof(buf));
    KASSERT(fx.write(0, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
    KEXPECT(fx.mapping->nr_cached == 3);

    truncate_setsize(fx.ino, 5000);
    KEXPECT(i_size_read(fx.ino) == 5000 && fx.mapping->nr_cached == 2);
    folio *f = filemap_get_folio(fx.mapping, 1);
    KASSERT(f);
    const unsigned char *p = (const unsigned char *)folio_address(f);
    bool kept = true, zeroed = true;
    for (int i = 0; i < 5000 - 4096; i++)
        kept &= p[i] == 0xAA;
    for (int i = 5000 - 4096; i < 4096; i++)
        zeroed &= p[i] == 0;
    KEXPECT(kept && zeroed);
    folio_put(f);
    KEXPECT(filemap_get_folio(fx.mapping, 2) == nullptr);

    // growing again shows zeroes, not the old bytes
    truncate_setsize(fx.ino, 3 * 4096);
    memset(buf, 0x55, sizeof(buf));
    KEXPECT(fx.read(4096, buf, 8192) == 8192);
    KEXPECT((unsigned char)buf[903] == 0xAA && buf[904] == 0 && buf[8191] == 0);

    // to a page boundary: the page goes whole
    truncate_setsize(fx.ino, 4096);
    KEXPECT(fx.mapping->nr_cached == 1);
    KEXPECT(filemap_get_folio(fx.mapping, 1) == nullptr);

    // invalidation keeps folios that are in use
    f = filemap_get_folio(fx.mapping, 0);
    KASSERT(f);
    KEXPECT(invalidate_mapping_pages(fx.mapping, 0, (unsigned long)-1) == 0);
    folio_put(f);
    truncate_inode_pages_final(fx.mapping);
    KEXPECT(fx.mapping->nr_cached == 0 && mapping_empty(fx.mapping));
    KEXPECT(mapping_exiting(fx.mapping));
    fx.fini();
}

// Write-back errors: seen once by each file that sampled before them.
KTEST(filemap_errseq)
{
    fm_fixture fx{};
    KASSERT(fx.init());
    file *second = (file *)kzalloc(sizeof(file), GFP_KERNEL);
    file *late = (file *)kzalloc(sizeof(file), GFP_KERNEL);
    KASSERT(second && late);
    fx.open(second);

    KEXPECT(file_check_and_advance_wb_err(fx.filp) == 0);
    mapping_record_error(fx.mapping, -EIO);
    KEXPECT(file_check_and_advance_wb_err(fx.filp) == -EIO);
    fx.open(late); // opened after the error was seen: does not see it
    KEXPECT(file_check_and_advance_wb_err(fx.filp) == 0);
    KEXPECT(file_check_and_advance_wb_err(second) == -EIO);
    KEXPECT(file_check_and_advance_wb_err(second) == 0);
    KEXPECT(file_check_and_advance_wb_err(late) == 0);
    // the super block's cursor saw it too
    KEXPECT(errseq_check(&fx.sb->s_wb_err, 0) == -EIO);

    // legacy bits: EIO wins over ENOSPC, both are cleared
    mapping_record_error(fx.mapping, -ENOSPC);
    mapping_record_error(fx.mapping, -EIO);
    KEXPECT(filemap_check_and_keep_errors(fx.mapping) == -EIO);
    KEXPECT(filemap_check_errors(fx.mapping) == -EIO);
    KEXPECT(filemap_check_errors(fx.mapping) == 0);
    mapping_record_error(fx.mapping, -ENOSPC);
    KEXPECT(filemap_write_and_wait_range(fx.mapping, 0, LLONG_MAX_OFFSET) == -ENOSPC);
    KEXPECT(filemap_check_errors(fx.mapping) == 0);
    kfree(second);
    kfree(late);
    fx.fini();
}

namespace {
struct fm_waiter_arg {
    folio *f;
    int bit; // PG_locked: take the lock; else wait for the bit
    completion started;
    atomic_t done;
};

int fm_waiter_fn(void *data)
{
    auto *a = (fm_waiter_arg *)data;
    complete(&a->started);
    if (a->bit == PG_locked) {
        folio_lock(a->f);
        atomic_set(&a->done, 1);
        folio_unlock(a->f);
    } else {
        folio_wait_bit(a->f, a->bit);
        atomic_set(&a->done, 1);
    }
    return 0;
}

// Waits (bounded) for the helper thread to report.
bool fm_wait_done(atomic_t *done)
{
    for (int i = 0; i < 2000 && !atomic_read(done); i++)
        msleep(1);
    return atomic_read(done);
}
} // namespace

// A task sleeping on the folio lock or on write-back is woken by the unlock
// or the end of write-back; the waiters bit goes once nobody waits.
KTEST(filemap_lock_wait)
{
    folio *f = fm_new_folio();
    KASSERT(f);
    const int bits[] = {PG_locked, PG_writeback};
    for (int bit : bits) {
        fm_waiter_arg a{};
        a.f = f;
        a.bit = bit;
        init_completion(&a.started);
        if (bit == PG_locked)
            folio_lock(f);
        else
            folio_set_writeback(f);
        task_struct *t = kthread_run(fm_waiter_fn, &a, "fm_waiter");
        KASSERT(!IS_ERR(t));
        wait_for_completion(&a.started);
        // the helper marks the folio before it sleeps
        for (int i = 0; i < 2000 && !folio_test_waiters(f); i++)
            msleep(1);
        KEXPECT(folio_test_waiters(f));
        KEXPECT(!atomic_read(&a.done)); // still asleep
        if (bit == PG_locked)
            folio_unlock(f);
        else
            folio_end_writeback(f);
        KEXPECT(fm_wait_done(&a.done));
        msleep(5);
        KEXPECT(!folio_test_locked(f) && !folio_test_writeback(f));
    }
    // the uncontended path leaves no waiters mark behind
    folio_lock(f);
    folio_unlock(f);
    KEXPECT(!folio_test_waiters(f));
    folio_put(f);
}

// ---- file mappings ----

namespace {
const file_operations fm_fops = {
    .mmap = generic_file_mmap,
};

} // namespace

// Shared and private mappings of a page-cache file: faults read the cached
// data, stores through a shared mapping reach the file and the other
// mapping, private copies stay private, truncation unmaps the pages.
KTEST(filemap_mmap)
{
    fm_fixture fx{};
    KASSERT(fx.init());
    fx.filp->f_op = &fm_fops;
    fx.filp->f_mode = FMODE_READ | FMODE_WRITE;
    atomic_long_set(&fx.filp->f_count, 1); // the test's own reference, never dropped
    static char buf[2 * 4096];
    memset(buf, 'a', sizeof(buf));
    KASSERT(fx.write(0, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
    {
        ktest_live_mm am;
        KASSERT(am.mm);
        const unsigned long RW = PROT_READ | PROT_WRITE;
        long shared1 = (long)vm_mmap(fx.filp, 0, 2 * 4096, RW, MAP_SHARED, 0);
        long shared2 = (long)vm_mmap(fx.filp, 0, 2 * 4096, RW, MAP_SHARED, 0);
        long priv = (long)vm_mmap(fx.filp, 0, 2 * 4096, RW, MAP_PRIVATE, 0);
        KASSERT(shared1 > 0 && shared2 > 0 && priv > 0);
        KEXPECT(mapping_mapped(fx.mapping));
        KEXPECT(atomic_read(&fx.mapping->writable_map_count) == 2);
        KEXPECT(atomic_long_read(&fx.filp->f_count) == 4);

        char c = 0;
        KEXPECT(get_user(c, (char __user *)(shared1 + 5)) == 0 && c == 'a');
        // a store through one shared mapping is seen by the other and the file
        KEXPECT(put_user('X', (char __user *)(shared1 + 4096 + 7)) == 0);
        KEXPECT(get_user(c, (char __user *)(shared2 + 4096 + 7)) == 0 && c == 'X');
        char r[2] = {};
        KEXPECT(fx.read(4096 + 7, r, 1) == 1 && r[0] == 'X');
        folio *f = filemap_get_folio(fx.mapping, 1);
        KEXPECT(f && folio_test_dirty(f));
        if (f)
            folio_put(f);
        // a write through the file shows in the mappings
        KEXPECT(fx.write(10, "Z", 1) == 1);
        KEXPECT(get_user(c, (char __user *)(shared2 + 10)) == 0 && c == 'Z');
        // a private store copies the page: neither file nor shared views change
        KEXPECT(get_user(c, (char __user *)(priv + 20)) == 0 && c == 'a');
        KEXPECT(put_user('P', (char __user *)(priv + 20)) == 0);
        KEXPECT(get_user(c, (char __user *)(shared1 + 20)) == 0 && c == 'a');
        KEXPECT(fx.read(20, r, 1) == 1 && r[0] == 'a');

        // truncation to one page: the second page is gone from every
        // mapping, accesses beyond the end fault
        truncate_setsize(fx.ino, 4096);
        KEXPECT(get_user(c, (char __user *)(shared1 + 4096)) == -EFAULT);
        KEXPECT(get_user(c, (char __user *)(shared2 + 4096 + 7)) == -EFAULT);
        KEXPECT(get_user(c, (char __user *)(shared1 + 10)) == 0 && c == 'Z');
        KEXPECT(fx.mapping->nr_cached == 1);

        // unmapping part of an area keeps the rest in the file's tree
        KEXPECT(vm_munmap((unsigned long)shared1, 4096) == 0);
        KEXPECT(vm_munmap((unsigned long)shared2, 2 * 4096) == 0);
        KEXPECT(atomic_read(&fx.mapping->writable_map_count) == 1);
        KEXPECT(vm_munmap((unsigned long)shared1 + 4096, 4096) == 0);
        KEXPECT(atomic_read(&fx.mapping->writable_map_count) == 0);
        KEXPECT(mapping_mapped(fx.mapping)); // the private mapping
    }
    // the address space went: every area left the file's tree
    KEXPECT(!mapping_mapped(fx.mapping));
    fx.fini();
}
