// Namespace files: one dentry and inode per namespace while in use, the
// "mnt:[N]" names, the namespace ioctls and descriptor checks; and the
// file-system pins a mount's final clean-up kills.
#include <ovrel/ktest.h>
#include <ovrel/proc_ns.h>
#include <ovrel/ns_common.h>
#include <ovrel/fs.h>
#include <ovrel/fs_pin.h>
#include <ovrel/dcache.h>
#include <ovrel/path.h>
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/mount.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/nsproxy.h>
#include <ovrel/cred.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/task_work.h>
#include <ovrel/completion.h>
#include <ovrel/delay.h>
#include <ovrel/kthread.h>
#include <ovrel/rcupdate.h>
#include <uapi/ovrel/fcntl.h>
#include <uapi/ovrel/nsfs.h>
#include "../../fs/mount.h"

namespace {

// Borrowed pointer: no reference is taken, so it holds only while the task stays in this mount
// namespace.
ns_common *cur_mnt_ns(void) { return &current->nsproxy->mnt_ns->ns; }

// The same namespace, counted: what open_related_ns opens.
ns_common *same_ns(ns_common *ns)
{
    get_mnt_ns(container_of(ns, mnt_namespace, ns));
    return ns;
}

// The last fput() of a file may be put off to task work, or to a delayed list for kernel threads.
// Running both makes the release happen before a test looks at stashed or the counts.
void release_now(void)
{
    task_work_run();
    flush_delayed_fput();
}

} // namespace

KTEST(nsfs_path_shared_then_forgotten)
{
    KASSERT(current->nsproxy && current->nsproxy->mnt_ns);
    ns_common *ns = cur_mnt_ns();
    // Others hold this namespace too, so the later checks compare with this starting count and not
    // with a fixed number.
    unsigned int count = refcount_read(&ns->count);
    path a, b;
    KASSERT(ns_get_path(&a, current, &mntns_operations) == 0);
    KASSERT(ns_get_path(&b, current, &mntns_operations) == 0);
    KEXPECT(a.dentry == b.dentry);
    KEXPECT(d_inode(a.dentry) == d_inode(b.dentry));
    KEXPECT(a.mnt == nsfs_mnt);
    KEXPECT(ns->stashed == a.dentry);
    inode *in = d_inode(a.dentry);
    KEXPECT(in->i_ino == ns->inum);
    KEXPECT(in->i_mode == (S_IFREG | 0444));
    KEXPECT(IS_IMMUTABLE(in));
    // the inode holds one namespace reference, whatever the number of paths
    KEXPECT(refcount_read(&ns->count) == count + 1);

    // The longest name has ten digits: 5 characters for "mnt:[", 10 for the number and 1 for "]"
    // make 16, plus the terminator, well within 32.
    char buf[64], want[32];
    snprintf(want, sizeof(want), "mnt:[%u]", ns->inum);
    // d_path() builds the string at the end of the buffer and returns its start, so p is compared,
    // not buf.
    char *p = d_path(&a, buf, sizeof(buf));
    KASSERT(!IS_ERR(p));
    KEXPECT(strcmp(p, want) == 0);
    char name[32];
    KEXPECT(ns_get_name(name, sizeof(name), current, &mntns_operations) == (int)strlen(want));
    KEXPECT(strcmp(name, want) == 0);
    // Device and inode number must both match; one number off is a different namespace.
    KEXPECT(ns_match(ns, nsfs_mnt->mnt_sb->s_dev, ns->inum));
    KEXPECT(!ns_match(ns, nsfs_mnt->mnt_sb->s_dev, ns->inum + 1));

    path_put(&a);
    KEXPECT(ns->stashed == b.dentry); // still in use
    path_put(&b);
    // the last put drops the dentry, its inode and the namespace reference
    KEXPECT(ns->stashed == nullptr);
    KEXPECT(refcount_read(&ns->count) == count);

    // With nothing stashed a fresh dentry and inode are built, yet the inode number is the same
    // since it comes from the namespace.
    path c;
    KASSERT(ns_get_path(&c, current, &mntns_operations) == 0);
    KEXPECT(d_inode(c.dentry)->i_ino == ns->inum);
    KEXPECT(ns->stashed == c.dentry);
    path_put(&c);
    KEXPECT(ns->stashed == nullptr);
}

KTEST(nsfs_related_ns_and_ioctls)
{
    KASSERT(current->files && current->nsproxy);
    ns_common *ns = cur_mnt_ns();
    int fd = open_related_ns(ns, same_ns);
    KASSERT(fd >= 0);
    // This takes a file reference besides the one the descriptor holds, hence both the fput() and
    // the close_fd() at the end.
    file *f = proc_ns_fget(fd);
    KASSERT(!IS_ERR(f));
    KEXPECT(proc_ns_file(f));
    KEXPECT(!(f->f_mode & FMODE_WRITE));
    KEXPECT(get_close_on_exec((unsigned int)fd));

    // -EINVAL marks a command that is known but does not apply to a mount namespace, -ENOTTY one
    // that is not known at all.
    struct {
        unsigned int cmd;
        long want;
    } cases[] = {
        { NS_GET_NSTYPE, (long)CLONE_NEW_MOUNT },
        { NS_GET_PARENT, -EINVAL },   // mount namespaces are not hierarchical
        { NS_GET_OWNER_UID, -EINVAL }, // not a user namespace
        { 0xb7ff, -ENOTTY },
        { 0x5401, -ENOTTY },
    };
    for (auto &c : cases) {
        long got = f->f_op->ioctl(f, c.cmd, 0);
        if (got != c.want)
            printk(KERN_INFO "ktest: nsfs ioctl %#x: %ld, want %ld\n", c.cmd, got, c.want);
        KEXPECT(got == c.want);
    }
    fput(f);
    KEXPECT(close_fd((unsigned int)fd) == 0);
    release_now();
    KEXPECT(ns->stashed == nullptr);
}

KTEST(nsfs_fget_checks)
{
    KASSERT(current->files);
    file *reg = alloc_empty_file(O_RDONLY, current_cred());
    KASSERT(!IS_ERR(reg));
    int fd = get_unused_fd_flags(0);
    // The file is not in the descriptor table yet, so it must be put by hand before the assertion,
    // certain to fail here, ends the test.
    if (fd < 0) {
        fput(reg);
        KASSERT(fd >= 0);
    }
    // From here the descriptor owns the reference: close_fd() drops it, and reg must not be used
    // after that.
    fd_install((unsigned int)fd, reg);
    // A refused lookup must give back the reference it took on the file, so the count may not
    // change.
    long before = file_count(reg);
    file *got = proc_ns_fget(fd);
    KEXPECT(PTR_ERR(got) == -EINVAL);
    KEXPECT(file_count(reg) == before);
    KEXPECT(close_fd((unsigned int)fd) == 0);
    KEXPECT(PTR_ERR(proc_ns_fget(fd)) == -EBADF);
    release_now();
}

namespace {

int nr_killed;

// The callback has to remove the pin itself: that takes it off the mount and super block lists and
// sets done to 1.
void count_kill(fs_pin *p)
{
    nr_killed++;
    pin_remove(p);
}

} // namespace

KTEST(nsfs_pins_killed_once)
{
    KASSERT(nsfs_mnt);
    // These pins live on the stack, so all must be off both lists before the test returns.
    fs_pin a, b, c;
    init_fs_pin(&a, count_kill);
    init_fs_pin(&b, count_kill);
    init_fs_pin(&c, count_kill);
    nr_killed = 0;
    pin_insert(&a, nsfs_mnt);
    pin_insert(&b, nsfs_mnt);
    pin_insert(&c, nsfs_mnt);
    // b lets go by itself: the kill must skip it
    pin_remove(&b);
    KEXPECT(b.done == 1);
    // Three pins went in and b left, so two callbacks run and nr_killed goes from 0 to 2.
    mnt_pin_kill(real_mount(nsfs_mnt));
    KEXPECT(nr_killed == 2);
    KEXPECT(a.done == 1 && c.done == 1);
    KEXPECT(hlist_empty(&real_mount(nsfs_mnt)->mnt_pins));
    KEXPECT(hlist_empty(&nsfs_mnt->mnt_sb->s_pins));
    // nothing left: a second kill calls nobody
    mnt_pin_kill(real_mount(nsfs_mnt));
    KEXPECT(nr_killed == 2);

    // the super block's list is killed the same way
    init_fs_pin(&a, count_kill);
    // The pin was initialised again first because its earlier kill left done at 1. Insertion links
    // it to both lists, so killing through the super block must empty the mount's list as well.
    pin_insert(&a, nsfs_mnt);
    group_pin_kill(&nsfs_mnt->mnt_sb->s_pins);
    KEXPECT(nr_killed == 3);
    KEXPECT(hlist_empty(&real_mount(nsfs_mnt)->mnt_pins));
}

namespace {

// A pin whose kill waits to be let go, and a second killer.
struct slow_pin {
    fs_pin pin;
    // in_kill reports that the callback has begun, release lets it finish, and each killer thread
    // signals its own return through the last two.
    completion in_kill, release, first_done, second_done;
    int second_returned;
};

// Between the two completions the pin stays in the state "being killed", with done at -1, for as
// long as the test wants. pin_remove() then ends that state and lets the other killer return.
void slow_kill(fs_pin *p)
{
    slow_pin *s = container_of(p, slow_pin, pin);
    complete(&s->in_kill);
    wait_for_completion(&s->release);
    pin_remove(p);
}

int first_killer(void *data)
{
    slow_pin *s = (slow_pin *)data;
    mnt_pin_kill(real_mount(nsfs_mnt));
    complete(&s->first_done);
    return 0;
}

int second_killer(void *data)
{
    slow_pin *s = (slow_pin *)data;
    // pin_kill() must be entered under this lock and drops it itself, so an rcu_read_unlock() here
    // would unbalance it.
    rcu_read_lock();
    pin_kill(&s->pin); // ends the read section
    WRITE_ONCE(s->second_returned, 1);
    complete(&s->second_done);
    return 0;
}

} // namespace

KTEST(nsfs_pin_second_killer_waits)
{
    KASSERT(nsfs_mnt);
    // Static storage outlives the test, so a killer thread still running after a failed assertion
    // does not touch a dead stack frame.
    static slow_pin s;
    init_fs_pin(&s.pin, slow_kill);
    init_completion(&s.in_kill);
    init_completion(&s.release);
    init_completion(&s.first_done);
    init_completion(&s.second_done);
    s.second_returned = 0;
    pin_insert(&s.pin, nsfs_mnt);
    KASSERT(!IS_ERR(kthread_run(first_killer, &s, "ktest-pin1")));
    // The second killer may start only once the first is inside the callback; otherwise either
    // could be the one that runs it.
    wait_for_completion(&s.in_kill);
    KEXPECT(s.pin.done == -1);
    KASSERT(!IS_ERR(kthread_run(second_killer, &s, "ktest-pin2")));
    msleep(30);
    // the kill in progress holds the second killer back
    KEXPECT(READ_ONCE(s.second_returned) == 0);
    // One complete() lets one waiter through, which is enough because slow_kill runs once.
    complete(&s.release);
    wait_for_completion(&s.first_done);
    wait_for_completion(&s.second_done);
    KEXPECT(s.pin.done == 1);
    KEXPECT(hlist_empty(&real_mount(nsfs_mnt)->mnt_pins));
}

namespace {

// Tasks taking and dropping paths of one namespace at once: at every
// moment all live paths share one dentry, and nothing leaks.
struct path_race {
    // The task whose mount namespace the racers open; it is the test thread, which waits for them
    // and so stays alive.
    task_struct *task;
    atomic_t running;
    atomic_t mismatches, errors;
    completion done;
};

// While a is held its dentry cannot go away, so b must get the same one. Dropping both each round
// lets the dentry die whenever no other racer holds it, so the rounds mix reuse with fresh
// creation.
int path_racer(void *data)
{
    path_race *r = (path_race *)data;
    for (int i = 0; i < 300; i++) {
        path a, b;
        if (ns_get_path(&a, r->task, &mntns_operations)) {
            atomic_inc(&r->errors);
            continue;
        }
        if (ns_get_path(&b, r->task, &mntns_operations)) {
            atomic_inc(&r->errors);
            // The first path must be put here too, or the final reference count would be off.
            path_put(&a);
            continue;
        }
        if (a.dentry != b.dentry)
            atomic_inc(&r->mismatches);
        path_put(&b);
        path_put(&a);
    }
    // The last racer to finish wakes the test.
    if (atomic_dec_and_test(&r->running))
        complete(&r->done);
    return 0;
}

} // namespace

KTEST(nsfs_concurrent_paths)
{
    KASSERT(current->nsproxy);
    ns_common *ns = cur_mnt_ns();
    unsigned int count = refcount_read(&ns->count);
    static path_race r;
    r.task = current;
    // Set to the full number before any thread starts, so that an early finisher cannot reach zero
    // while others are still being created.
    atomic_set(&r.running, 4);
    atomic_set(&r.mismatches, 0);
    atomic_set(&r.errors, 0);
    init_completion(&r.done);
    for (int i = 0; i < 4; i++) {
        // A thread that could not be created never counts itself down, so the loop does it
        // instead. If all four fail, the fourth decrement reaches zero and completes done, and the
        // wait below still returns.
        task_struct *t = kthread_run(path_racer, &r, "ktest-nsfs%d", i);
        if (IS_ERR(t) && atomic_dec_and_test(&r.running))
            complete(&r.done);
    }
    wait_for_completion(&r.done);
    KEXPECT(atomic_read(&r.mismatches) == 0);
    KEXPECT(atomic_read(&r.errors) == 0);
    // With all paths put, the stash must be empty and the count back at its start, whichever racer
    // dropped the last one.
    KEXPECT(ns->stashed == nullptr);
    KEXPECT(refcount_read(&ns->count) == count);
}
