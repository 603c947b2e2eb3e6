// The object-free rules of file locks: the conflict tests, the conversion
// of a user range, the flock command table, the owner hash, the merge/split
// walk of a POSIX request over its owner's run, and the text of one lock
// line. The kernel drives them under its locks; the host tests them alone.
#include <ovrel/filelock.h>
#include <ovrel/seq_file.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/errno.h>
#include <stdarg.h>

// Read against read is the only compatible pair.
static bool locks_types_conflict(const file_lock *a, const file_lock *b)
{
    return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

static bool locks_overlap(const file_lock *a, const file_lock *b)
{
    return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool posix_locks_conflict(const file_lock *request, const file_lock *held)
{
    // classic and OFD owners never compare equal: a table is not a file
    if (request->fl_owner == held->fl_owner)
        return false;
    if (!locks_overlap(request, held))
        return false;
    return locks_types_conflict(request, held);
}

bool flock_locks_conflict(const file_lock *request, const file_lock *held)
{
    if (request->fl_open_file == held->fl_open_file)
        return false;
    return locks_types_conflict(request, held);
}

bool leases_conflict(file_lock *lease, const file_lock *breaker)
{
    const lock_manager_ops *lm = lease->fl_manager_ops;
    if (lm && lm->breaker_owns_lease && lm->breaker_owns_lease(lease))
        return false;
    if ((breaker->fl_flags & FL_LAYOUT_LEASE) != (lease->fl_flags & FL_LAYOUT_LEASE))
        return false;
    if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
        return false;
    return locks_types_conflict(breaker, lease);
}

int flock_range_to_posix(loff_t base, loff_t l_start, loff_t l_len, loff_t *start, loff_t *end)
{
    if (l_start > LOCK_EOF - base)
        return -EOVERFLOW;
    loff_t s = base + l_start;
    if (s < 0)
        return -EINVAL;
    loff_t e;
    if (l_len > 0) {
        if (l_len - 1 > LOCK_EOF - s)
            return -EOVERFLOW;
        e = s + (l_len - 1);
    } else if (l_len < 0) {
        // s >= 0, so the sum cannot wrap
        if (s + l_len < 0)
            return -EINVAL;
        e = s - 1;
        s += l_len;
    } else {
        e = LOCK_EOF;
    }
    *start = s;
    *end = e;
    return 0;
}

int flock_translate_cmd(unsigned int cmd)
{
    switch (cmd) {
    case LOCK_SH:
        return F_RDLCK;
    case LOCK_EX:
        return F_WRLCK;
    case LOCK_UN:
        return F_UNLCK;
    default:
        return -EINVAL;
    }
}

unsigned int locks_owner_hash(fl_owner_t owner)
{
    return (unsigned int)(((u64)(uintptr_t)owner * 0x61c8864680b583ebULL) >> 57);
}

// Steps over one owner's contiguous run of ctx_posix. The request never
// conflicts with anything at this point; what is left is merging records of
// the same type, trimming or splitting records of the other type and
// dropping what the request covers.
int posix_apply_request(list_head *list, file_lock *request, file_lock **spare1, file_lock **spare2,
                        list_head *dispose, const posix_walk_ops *ops)
{
    file_lock *left = nullptr, *right = nullptr;
    bool added = false;
    list_head *p = list;
    for (list_head *q = list->next; q != list; q = q->next) {
        if (container_of(q, file_lock, fl_ctx_link)->fl_owner == request->fl_owner) {
            p = q;
            break;
        }
    }
    while (p != list) {
        file_lock *fl = container_of(p, file_lock, fl_ctx_link);
        list_head *next = p->next;
        if (fl->fl_owner != request->fl_owner)
            break;
        if (fl->fl_type == request->fl_type) {
            // start - 1 rather than end + 1: LOCK_EOF must not overflow
            if (fl->fl_end < request->fl_start - 1) {
                p = next;
                continue;
            }
            if (fl->fl_start - 1 > request->fl_end)
                break;
            if (fl->fl_start > request->fl_start)
                fl->fl_start = request->fl_start;
            else
                request->fl_start = fl->fl_start;
            if (fl->fl_end < request->fl_end)
                fl->fl_end = request->fl_end;
            else
                request->fl_end = fl->fl_end;
            if (added) {
                ops->remove(fl, dispose);
                p = next;
                continue;
            }
            request = fl;
            added = true;
        } else {
            if (fl->fl_end < request->fl_start) {
                p = next;
                continue;
            }
            if (fl->fl_start > request->fl_end)
                break;
            if (request->fl_type == F_UNLCK)
                added = true;
            if (fl->fl_start < request->fl_start)
                left = fl;
            if (fl->fl_end > request->fl_end) {
                right = fl;
                break;
            }
            if (fl->fl_start >= request->fl_start) {
                // wholly covered by the request
                if (added) {
                    ops->remove(fl, dispose);
                    p = next;
                    continue;
                }
                // the covered record's place in the run goes to a copy of
                // the request, which takes over the request's waiters
                if (!*spare1)
                    return -ENOLCK;
                file_lock *nfl = *spare1;
                *spare1 = nullptr;
                ops->copy(nfl, request);
                ops->move_blocks(nfl, request);
                ops->insert(nfl, &fl->fl_ctx_link);
                ops->remove(fl, dispose);
                request = nfl;
                added = true;
            }
        }
        p = next;
    }

    // nothing has been split yet: refuse before touching the neighbours
    if (right && left == right && !*spare2)
        return -ENOLCK;
    if (!added) {
        if (request->fl_type == F_UNLCK)
            return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
        if (!*spare1)
            return -ENOLCK;
        file_lock *nfl = *spare1;
        *spare1 = nullptr;
        ops->copy(nfl, request);
        ops->move_blocks(nfl, request);
        ops->insert(nfl, p);
        p = &nfl->fl_ctx_link;
    }
    if (right) {
        if (left == right) {
            // the request lies strictly inside one record: split it
            left = *spare2;
            *spare2 = nullptr;
            ops->copy(left, right);
            ops->insert(left, p);
        }
        right->fl_start = request->fl_end + 1;
        ops->wake(right);
    }
    if (left) {
        left->fl_end = request->fl_start - 1;
        ops->wake(left);
    }
    return 0;
}

// One piece of a lock line (the host build has seq_write only).
__printf(2, 3) static void locks_out(seq_file *f, const char *fmt, ...)
{
    char buf[96];
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    (void)seq_write(f, buf, (size_t)n); // overflow is the seq_file's to notice
}

static const char *lock_type_word(int type)
{
    if (type == F_WRLCK)
        return "WRITE";
    if (type == F_RDLCK)
        return "READ";
    return "UNLCK";
}

// The type a lease is heading for while it is being broken.
static int lease_target_type(const file_lock *fl)
{
    if (fl->fl_flags & FL_UNLOCK_PENDING)
        return F_UNLCK;
    if (fl->fl_flags & FL_DOWNGRADE_PENDING)
        return F_RDLCK;
    return fl->fl_type;
}

void lock_status_print(seq_file *f, const file_lock *fl, loff_t id, const char *pfx, int repeat,
                       int pid, bool has_file, unsigned int dev, unsigned long ino)
{
    locks_out(f, "%lld: ", (long long)id);
    if (repeat)
        locks_out(f, "%*s", repeat - 1 + (int)strlen(pfx), pfx);
    int type = fl->fl_type;
    if (fl_is_posix(fl)) {
        if (fl->fl_flags & FL_ACCESS)
            locks_out(f, "ACCESS");
        else if (fl_is_ofd(fl))
            locks_out(f, "OFDLCK");
        else
            locks_out(f, "POSIX ");
        locks_out(f, " %s ", has_file ? "ADVISORY " : "*NOINODE*");
    } else if (fl_is_flock(fl)) {
        locks_out(f, "FLOCK  ADVISORY  ");
    } else if (fl_is_lease(fl)) {
        locks_out(f, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
        if (fl_is_breaking(fl))
            locks_out(f, "BREAKING  ");
        else if (has_file)
            locks_out(f, "ACTIVE    ");
        else
            locks_out(f, "BREAKER   ");
        type = lease_target_type(fl);
    } else {
        locks_out(f, "UNKNOWN UNKNOWN  ");
    }
    locks_out(f, "%s ", lock_type_word(type));
    if (has_file)
        locks_out(f, "%d %02x:%02x:%lu ", pid, MAJOR(dev), MINOR(dev), ino);
    else
        locks_out(f, "%d <none>:0 ", pid);
    if (fl_is_posix(fl)) {
        if (fl->fl_end == LOCK_EOF)
            locks_out(f, "%lld EOF\n", (long long)fl->fl_start);
        else
            locks_out(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
    } else {
        locks_out(f, "0 EOF\n");
    }
}
