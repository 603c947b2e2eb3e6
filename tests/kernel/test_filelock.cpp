// The waiter trees and deadlock detection of the lock core, over records
// made here: a chain of owners each waiting for the next is followed for
// at most 11 owners, and a request queued behind a waiter it conflicts
// with lands in that waiter's subtree.
#include <ovrel/ktest.h>
#include <ovrel/guard.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/sched.h>
#include <ovrel/seq_file.h>
#include <ovrel/string.h>
#include <ovrel/err.h>
#include <ovrel/init_syscalls.h>
#include <uapi/ovrel/fcntl.h>
#include "../../fs/locks_internal.h"

namespace {
constexpr int chain_max = 13;
// Owner tokens: only their addresses matter.
char chain_owners[chain_max + 1];

void chain_lock(file_lock *fl, int owner, int type)
{
    locks_init_lock(fl);
    fl->fl_flags = FL_POSIX;
    fl->fl_type = (unsigned char)type;
    fl->fl_start = 0;
    fl->fl_end = 0;
    fl->fl_owner = &chain_owners[owner];
}

// Owner i holds held[i] and waits behind held[i + 1], for i < n; whether a
// request of owner n for held[0] is refused as a deadlock.
bool chain_deadlocks(int n)
{
    static file_lock held[chain_max + 1], waiting[chain_max];
    for (int i = 0; i <= n; i++)
        chain_lock(&held[i], i, F_WRLCK);
    for (int i = 0; i < n; i++) {
        chain_lock(&waiting[i], i, F_WRLCK);
        locks_insert_block(&held[i + 1], &waiting[i], posix_locks_conflict);
    }
    file_lock request;
    chain_lock(&request, n, F_WRLCK);
    bool deadlock;
    {
        guard<spinlock> g(&blocked_lock);
        deadlock = posix_locks_deadlock(&request, &held[0]);
    }
    for (int i = 0; i < n; i++)
        (void)locks_delete_block(&waiting[i]); // every one was queued
    return deadlock;
}
} // namespace

KTEST(locks_deadlock_chain_limit)
{
    KEXPECT(chain_deadlocks(1));
    KEXPECT(chain_deadlocks(2));
    KEXPECT(chain_deadlocks(11));
    KEXPECT(!chain_deadlocks(12));
    // an OFD request is never part of a cycle
    file_lock held, ofd;
    chain_lock(&held, 0, F_WRLCK);
    chain_lock(&ofd, 0, F_WRLCK);
    ofd.fl_flags |= FL_OFDLCK;
    guard<spinlock> g(&blocked_lock);
    KEXPECT(!posix_locks_deadlock(&ofd, &held));
}

KTEST(locks_waiter_tree)
{
    file_lock held, w1, r1, r2;
    chain_lock(&held, 0, F_WRLCK);
    chain_lock(&w1, 1, F_WRLCK);
    chain_lock(&r1, 2, F_RDLCK);
    chain_lock(&r2, 3, F_RDLCK);
    locks_insert_block(&held, &w1, posix_locks_conflict);
    // readers conflict with the queued writer: they wait in its subtree
    locks_insert_block(&held, &r1, posix_locks_conflict);
    locks_insert_block(&held, &r2, posix_locks_conflict);
    KEXPECT(w1.fl_blocker == &held);
    KEXPECT(r1.fl_blocker == &w1 && r2.fl_blocker == &w1);
    // a release wakes the top level only; the woken writer hands its
    // subtree on when its wait ends
    locks_wake_up_blocks(&held);
    KEXPECT(w1.fl_blocker == nullptr && list_empty(&held.fl_waiters));
    KEXPECT(r1.fl_blocker == &w1);
    KEXPECT(locks_delete_block(&w1) == -ENOENT);
    KEXPECT(r1.fl_blocker == nullptr && r2.fl_blocker == nullptr);
    KEXPECT(locks_delete_block(&r1) == -ENOENT && locks_delete_block(&r2) == -ENOENT);
}

// The fdinfo lines of one open file: its flock lock first, then the POSIX
// lock of the inspected table; another owner's lock is not listed. An
// unlock of a never-locked inode makes no lock context.
KTEST(locks_fdinfo_lines)
{
    file *f = filp_open("/locks_fdinfo", O_RDWR | O_CREAT | O_TRUNC, 0644);
    KASSERT(!IS_ERR(f));
    inode *ino = file_inode(f);
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_flags = FL_POSIX;
    fl.fl_type = F_UNLCK;
    fl.fl_end = LOCK_EOF;
    fl.fl_owner = current->files;
    fl.fl_open_file = f;
    KEXPECT(posix_lock_file(f, &fl, nullptr) == 0);
    KEXPECT(ino->i_lock_context == nullptr);

    static char other_owner;
    file_lock flk, mine, other;
    locks_init_lock(&flk);
    flk.fl_flags = FL_FLOCK;
    flk.fl_type = F_WRLCK;
    flk.fl_end = LOCK_EOF;
    flk.fl_owner = f;
    flk.fl_open_file = f;
    flk.fl_pid = locks_current_pid();
    KEXPECT(locks_lock_inode_wait(ino, &flk) == 0);
    locks_init_lock(&mine);
    mine.fl_flags = FL_POSIX;
    mine.fl_type = F_WRLCK;
    mine.fl_start = 0;
    mine.fl_end = 9;
    mine.fl_owner = current->files;
    mine.fl_open_file = f;
    mine.fl_pid = locks_current_pid();
    KEXPECT(posix_lock_file(f, &mine, nullptr) == 0);
    locks_init_lock(&other);
    other.fl_flags = FL_POSIX;
    other.fl_type = F_RDLCK;
    other.fl_start = 20;
    other.fl_end = 29;
    other.fl_owner = &other_owner;
    other.fl_open_file = f;
    other.fl_pid = 1;
    KEXPECT(posix_lock_file(f, &other, nullptr) == 0);
    KEXPECT(vfs_inode_has_locks(ino));

    seq_file m = {};
    char text[512];
    m.buf = text;
    m.size = sizeof(text);
    show_fd_locks(&m, f, current->files);
    text[m.count] = 0;
    KEXPECT(strncmp(text, "lock:\t1: FLOCK  ADVISORY  WRITE ", 32) == 0);
    const char *second = strstr(text, "\nlock:\t2: POSIX  ADVISORY  WRITE ");
    KEXPECT(second != nullptr);
    KEXPECT(second && strstr(second, " 0 9\n") != nullptr);
    KEXPECT(strstr(text, "20 29") == nullptr && strstr(text, "lock:\t3") == nullptr);

    locks_remove_posix(f, &other_owner);
    // a kernel thread's last release is deferred: unlock the flock lock now
    flk.fl_type = F_UNLCK;
    KEXPECT(locks_lock_inode_wait(ino, &flk) == 0);
    (void)filp_close(f, current->files); // a ramfs file has no flush
    KEXPECT(!vfs_inode_has_locks(ino));
    KEXPECT(init_unlink("/locks_fdinfo") == 0);
}
