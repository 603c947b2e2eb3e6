// Host tests of the object-free file-lock rules: conflicts between POSIX,
// flock and lease records, the user range conversion, the flock command
// table, the merge/split walk of POSIX requests over fake owners, and the
// exact text of lock lines.
#include <ovrel/filelock.h>
#include <ovrel/errno.h>
#include <ovrel/stat.h>
#include <host/seq_file.h>
#include <gtest/gtest.h>
#include <deque>
#include <string>

namespace {

// Checks the file-lock rules on hand-built records, without opening a file. make_lock zeroes a
// record, empties its list heads and fills in flags, type, inclusive range, owner and open file;
// the table tests pass such records straight to the rule functions. The LocksWalk fixture keeps
// one list across requests: apply gives posix_apply_request a request, up to two spare records and
// callbacks that edit the list, and text prints the result for comparison. The callbacks find the
// running fixture through a static pointer that apply sets first. The last test compares whole
// lines printed by lock_status_print.
file_lock make_lock(unsigned int flags, int type, loff_t start, loff_t end, void *owner,
                    file *open_file = nullptr)
{
    file_lock fl;
    memset(&fl, 0, sizeof(fl));
    INIT_LIST_HEAD(&fl.fl_ctx_link);
    INIT_LIST_HEAD(&fl.fl_waiters);
    INIT_LIST_HEAD(&fl.fl_waiter_link);
    fl.fl_flags = flags;
    fl.fl_type = (unsigned char)type;
    fl.fl_start = start;
    fl.fl_end = end;
    fl.fl_owner = owner;
    fl.fl_open_file = open_file;
    return fl;
}

// Only the addresses of these two ints are used here, as distinct owner identities. file_x shares
// its address with owner_a, and file_y with owner_b.
int owner_a, owner_b;
file *const file_x = (file *)&owner_a;
file *const file_y = (file *)&owner_b;

TEST(LocksRules, PosixConflicts)
{
    struct {
        int t1;
        loff_t s1, e1;
        void *o1;
        int t2;
        loff_t s2, e2;
        void *o2;
        bool conflict;
    } cases[] = {
        {F_WRLCK, 0, 9, &owner_a, F_WRLCK, 10, 19, &owner_b, false},   // disjoint
        {F_WRLCK, 0, 10, &owner_a, F_RDLCK, 10, 19, &owner_b, true},   // ends are inclusive
        {F_RDLCK, 0, 10, &owner_a, F_RDLCK, 5, 19, &owner_b, false},   // read against read
        {F_RDLCK, 0, LOCK_EOF, &owner_a, F_WRLCK, 1000, 1000, &owner_b, true},
        {F_WRLCK, 0, 99, &owner_a, F_WRLCK, 0, 99, &owner_a, false},   // same owner
        {F_WRLCK, 20, 30, &owner_a, F_WRLCK, 0, 19, &owner_b, false},
    };
    for (auto &c : cases) {
        file_lock r = make_lock(FL_POSIX, c.t1, c.s1, c.e1, c.o1);
        file_lock h = make_lock(FL_POSIX, c.t2, c.s2, c.e2, c.o2);
        EXPECT_EQ(posix_locks_conflict(&r, &h), c.conflict) << c.s1 << "-" << c.e1;
        // Swapping the two records must give the same answer, so a rule that looks at just one
        // side's type or range fails here.
        EXPECT_EQ(posix_locks_conflict(&h, &r), c.conflict);
    }
}

TEST(LocksRules, FlockConflictsFollowTheOpenFile)
{
    // The three ranges are identical, so the outcome can only come from the types and the open
    // file: a2 passes beside the write lock a because both carry file_x.
    file_lock a = make_lock(FL_FLOCK, F_WRLCK, 0, LOCK_EOF, file_x, file_x);
    file_lock a2 = make_lock(FL_FLOCK, F_RDLCK, 0, LOCK_EOF, file_x, file_x);
    file_lock b = make_lock(FL_FLOCK, F_RDLCK, 0, LOCK_EOF, file_y, file_y);
    EXPECT_FALSE(flock_locks_conflict(&a2, &a));
    EXPECT_TRUE(flock_locks_conflict(&b, &a));
    EXPECT_FALSE(flock_locks_conflict(&b, &a2)); // read against read across files
}

bool owns_yes(file_lock *) { return true; }

TEST(LocksRules, LeaseConflicts)
{
    lock_manager_ops owning = {};
    owning.breaker_owns_lease = owns_yes;
    file_lock rd = make_lock(FL_LEASE, F_RDLCK, 0, LOCK_EOF, file_x, file_x);
    file_lock wr = make_lock(FL_LEASE, F_WRLCK, 0, LOCK_EOF, file_x, file_x);
    file_lock layout = make_lock(FL_LAYOUT_LEASE, F_WRLCK, 0, LOCK_EOF, file_x, file_x);
    // The records without an owner or open file play the breaker, passed second; the held lease
    // goes first.
    file_lock read_open = make_lock(FL_LEASE, F_RDLCK, 0, LOCK_EOF, nullptr);
    file_lock write_open = make_lock(FL_LEASE, F_WRLCK, 0, LOCK_EOF, nullptr);
    file_lock deleg_break = make_lock(FL_DELEG, F_WRLCK, 0, LOCK_EOF, nullptr);
    EXPECT_FALSE(leases_conflict(&rd, &read_open));
    EXPECT_TRUE(leases_conflict(&rd, &write_open));
    EXPECT_TRUE(leases_conflict(&wr, &read_open));
    EXPECT_FALSE(leases_conflict(&layout, &write_open)); // layout leases only meet layout breakers
    EXPECT_FALSE(leases_conflict(&wr, &deleg_break));    // delegation breaks leave leases alone
    // Set last because the checks above need wr without a manager. Here wr meets a write breaker,
    // yet the callback's claim that the breaker owns the lease removes the conflict.
    wr.fl_manager_ops = &owning;
    EXPECT_FALSE(leases_conflict(&wr, &write_open));
}

TEST(LocksRules, RangeConversion)
{
    // A negative length covers the bytes before the start: 100 with -10 gives 90 to 99, and -101
    // would begin at -1, hence -EINVAL. Zero length runs to LOCK_EOF. Otherwise the inclusive end
    // is start + len - 1, so start 1 with length LOCK_EOF just fits and start 2 overflows.
    struct {
        loff_t base, start, len;
        int err;
        loff_t s, e;
    } cases[] = {
        {0, 100, -10, 0, 90, 99},
        {0, 100, -100, 0, 0, 99},
        {0, 100, -101, -EINVAL, 0, 0},
        {0, 0, 0, 0, 0, LOCK_EOF},
        {0, 10, 1, 0, 10, 10},
        {50, -60, 5, -EINVAL, 0, 0},
        {50, -10, 5, 0, 40, 44},
        {0, LOCK_EOF, 2, -EOVERFLOW, 0, 0},
        {0, LOCK_EOF, 1, 0, LOCK_EOF, LOCK_EOF},
        {LOCK_EOF - 5, 6, 1, -EOVERFLOW, 0, 0},
        {0, 2, LOCK_EOF, -EOVERFLOW, 0, 0},
        {0, 1, LOCK_EOF, 0, 1, LOCK_EOF},
        {0, 0, LOCK_EOF, 0, 0, LOCK_EOF - 1},
    };
    for (auto &c : cases) {
        // No successful row expects -7, so an output the conversion forgot to write shows up as a
        // mismatch.
        loff_t s = -7, e = -7;
        EXPECT_EQ(flock_range_to_posix(c.base, c.start, c.len, &s, &e), c.err)
            << c.base << "+" << c.start << " len " << c.len;
        // On failure the outputs are left unchecked; callers should not read a range after an
        // error.
        if (!c.err) {
            EXPECT_EQ(s, c.s);
            EXPECT_EQ(e, c.e);
        }
    }
}

TEST(LocksRules, FlockCommands)
{
    // The loop also covers combined bits. LOCK_SH | LOCK_NB is 5 and must give -EINVAL, so the
    // non-blocking bit has to be stripped before translation.
    for (unsigned int cmd = 0; cmd < 40; cmd++) {
        int want = cmd == LOCK_SH ? F_RDLCK : cmd == LOCK_EX ? F_WRLCK : cmd == LOCK_UN ? F_UNLCK : -EINVAL;
        EXPECT_EQ(flock_translate_cmd(cmd), want) << cmd;
    }
}

TEST(LocksRules, OwnerHashUsesTopSevenBits)
{
    EXPECT_EQ(locks_owner_hash(nullptr), 0u);
    // Owner 1 leaves the multiplier unchanged, and shifting it right by 57 keeps its top seven
    // bits: 0x61 >> 1, which is 48. Seven bits also explain the bound of 128 below.
    EXPECT_EQ(locks_owner_hash((void *)1), 0x61c8864680b583ebULL >> 57);
    for (uintptr_t v = 0; v < 100000; v += 4093)
        EXPECT_LT(locks_owner_hash((void *)v), 128u);
}

// ---- the merge/split walk over a bare list ----

struct LocksWalk : ::testing::Test {
    list_head list;
    // A deque keeps existing elements in place on push_back, which the list needs because it links
    // records by address. Records taken off the list stay here until the fixture is destroyed.
    std::deque<file_lock> store;
    // Both counters add up over successive apply calls, so a test that wants the count for one
    // request must reset them first.
    int moved = 0, woken = 0;

    void SetUp() override { INIT_LIST_HEAD(&list); }

    file_lock *fresh()
    {
        store.push_back(make_lock(0, 0, 0, 0, nullptr));
        file_lock *fl = &store.back();
        // make_lock returns by value, and an empty list head points to itself. After the copy into
        // the deque the heads would still point to the old address, so they are set up again in
        // place.
        INIT_LIST_HEAD(&fl->fl_ctx_link);
        INIT_LIST_HEAD(&fl->fl_waiters);
        INIT_LIST_HEAD(&fl->fl_waiter_link);
        return fl;
    }

    // The callbacks take no context argument, so this pointer tells move and wake whose counters
    // to raise.
    static LocksWalk *self;
    // Adding at the tail of an entry's link places the record just before that entry; given the
    // list head itself, it appends.
    static void ins(file_lock *fl, list_head *before) { list_add_tail(&fl->fl_ctx_link, before); }
    static void rem(file_lock *fl, list_head *dispose) { list_move(&fl->fl_ctx_link, dispose); }
    // Copies just the fields the walk and text depend on. The link and waiter heads stay the new
    // record's own, since copying them would corrupt the lists.
    static void copy(file_lock *n, file_lock *o)
    {
        n->fl_owner = o->fl_owner;
        n->fl_flags = o->fl_flags;
        n->fl_type = o->fl_type;
        n->fl_start = o->fl_start;
        n->fl_end = o->fl_end;
    }
    static void move(file_lock *, file_lock *) { self->moved++; }
    static void wake(file_lock *) { self->woken++; }
    // The initializers are positional, so their order must match the members of posix_walk_ops.
    static constexpr posix_walk_ops ops = {ins, rem, copy, move, wake};

    // Applies one request with two spares, as the kernel does.
    int apply(void *owner, int type, loff_t start, loff_t end, unsigned int flags = 0,
              int spares = 2)
    {
        self = this;
        file_lock req = make_lock(FL_POSIX | flags, type, start, end, owner);
        // A null spare simulates a failed allocation, which lets a test run a request with none or
        // one.
        file_lock *s1 = spares > 0 ? fresh() : nullptr;
        file_lock *s2 = spares > 1 ? fresh() : nullptr;
        // Dropping this list at return frees nothing, because the deque still owns the removed
        // records.
        LIST_HEAD(dispose);
        return posix_apply_request(&list, &req, &s1, &s2, &dispose, &ops);
    }

    // Writes owner, type and inclusive range in list order, with a space after each record, so the
    // expected strings also end in a space.
    std::string text()
    {
        std::string out;
        file_lock *fl;
        list_for_each_entry(fl, &list, fl_ctx_link) {
            out += fl->fl_owner == &owner_a ? "A" : "B";
            out += fl->fl_type == F_WRLCK ? "W" : "R";
            out += std::to_string(fl->fl_start) + "-";
            out += fl->fl_end == LOCK_EOF ? std::string("EOF") : std::to_string(fl->fl_end);
            out += " ";
        }
        return out;
    }
};
LocksWalk *LocksWalk::self;

TEST_F(LocksWalk, AdjacentSameTypeMerges)
{
    EXPECT_EQ(apply(&owner_a, F_WRLCK, 0, 9), 0);
    EXPECT_EQ(apply(&owner_a, F_WRLCK, 10, 19), 0);
    EXPECT_EQ(text(), "AW0-19 ");
    // The read range touches 0-19 but differs in type, so it stays a separate record.
    EXPECT_EQ(apply(&owner_a, F_RDLCK, 20, 29), 0);
    EXPECT_EQ(text(), "AW0-19 AR20-29 ");
    // a request bridging two records of its type swallows both
    EXPECT_EQ(apply(&owner_a, F_WRLCK, 40, 49), 0);
    // The request cuts the read record 20-29 back to 20-24, then joins 40-49 and grows to 25-49.
    EXPECT_EQ(apply(&owner_a, F_WRLCK, 25, 45), 0);
    EXPECT_EQ(text(), "AW0-19 AR20-24 AW25-49 ");
    EXPECT_EQ(apply(&owner_a, F_WRLCK, 15, LOCK_EOF), 0);
    EXPECT_EQ(text(), "AW0-EOF ");
}

TEST_F(LocksWalk, OtherTypeInsideSplitsAndUnlockCuts)
{
    EXPECT_EQ(apply(&owner_a, F_WRLCK, 0, 99), 0);
    // One stored record becomes three, which uses both spares: the list gains the read range and a
    // second piece of the write lock.
    EXPECT_EQ(apply(&owner_a, F_RDLCK, 40, 59), 0);
    EXPECT_EQ(text(), "AW0-39 AR40-59 AW60-99 ");
    EXPECT_GE(woken, 2); // both trimmed neighbours let their waiters retry
    EXPECT_EQ(apply(&owner_a, F_UNLCK, 40, 59), 0);
    EXPECT_EQ(text(), "AW0-39 AW60-99 ");
    // The range starts in the gap left by the previous unlock, so only the front of 60-99 is cut
    // away.
    EXPECT_EQ(apply(&owner_a, F_UNLCK, 50, 69), 0);
    EXPECT_EQ(text(), "AW0-39 AW70-99 ");
    EXPECT_EQ(apply(&owner_a, F_UNLCK, 0, LOCK_EOF, 0, 0), 0); // whole-file unlock needs no spare
    EXPECT_EQ(text(), "");
}

TEST_F(LocksWalk, CoveringRequestReplacesRecords)
{
    EXPECT_EQ(apply(&owner_a, F_RDLCK, 10, 19), 0);
    EXPECT_EQ(apply(&owner_a, F_RDLCK, 30, 39), 0);
    // Clears what the two setup requests may have counted, so the check below measures the
    // covering request alone.
    moved = 0;
    EXPECT_EQ(apply(&owner_a, F_WRLCK, 0, 99), 0);
    EXPECT_EQ(text(), "AW0-99 ");
    EXPECT_EQ(moved, 1); // the request's waiters went with its copy
}

TEST_F(LocksWalk, OwnersKeepContiguousRuns)
{
    EXPECT_EQ(apply(&owner_a, F_RDLCK, 0, 9), 0);
    EXPECT_EQ(apply(&owner_b, F_RDLCK, 0, 9), 0);
    // B already has a record on the list, yet A's second range must land beside A's first and not
    // at the end.
    EXPECT_EQ(apply(&owner_a, F_RDLCK, 50, 59), 0);
    EXPECT_EQ(apply(&owner_b, F_RDLCK, 20, 29), 0);
    EXPECT_EQ(text(), "AR0-9 AR50-59 BR0-9 BR20-29 ");
    EXPECT_EQ(apply(&owner_b, F_UNLCK, 0, LOCK_EOF), 0);
    EXPECT_EQ(text(), "AR0-9 AR50-59 ");
}

TEST_F(LocksWalk, UnlockAndSpareFailures)
{
    EXPECT_EQ(apply(&owner_a, F_UNLCK, 0, 9), 0);
    // Unlocking a range that holds nothing normally succeeds; FL_EXISTS turns that into an error.
    EXPECT_EQ(apply(&owner_a, F_UNLCK, 0, 9, FL_EXISTS), -ENOENT);
    EXPECT_EQ(apply(&owner_a, F_WRLCK, 0, 9, 0, 0), -ENOLCK);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(apply(&owner_a, F_WRLCK, 0, 99), 0);
    // splitting needs the second spare: refused before anything changes
    EXPECT_EQ(apply(&owner_a, F_UNLCK, 40, 59, 0, 1), -ENOLCK);
    EXPECT_EQ(text(), "AW0-99 ");
    // The same unlock now has both spares. FL_EXISTS is satisfied because the range overlaps a
    // held lock.
    EXPECT_EQ(apply(&owner_a, F_UNLCK, 40, 59, FL_EXISTS), 0);
    EXPECT_EQ(text(), "AW0-39 AW60-99 ");
}

// ---- lock lines ----

std::string line(const file_lock &fl, loff_t id, const char *pfx, int level, int pid,
                 bool has_file)
{
    host_seq_file f;
    lock_status_print(f.file(), &fl, id, pfx, level, pid, has_file, MKDEV(8U, 1U), 5678);
    return f.out;
}

TEST(LocksRules, StatusLines)
{
    file_lock posix = make_lock(FL_POSIX, F_WRLCK, 0, LOCK_EOF, &owner_a, file_x);
    EXPECT_EQ(line(posix, 1, "", 0, 1234, true), "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n");
    EXPECT_EQ(line(posix, 1, "-> ", 1, 1300, true),
              "1: -> POSIX  ADVISORY  WRITE 1300 08:01:5678 0 EOF\n");
    // Indentation is level - 1 spaces before the arrow: none at level 1, one at level 2, two at
    // level 3.
    EXPECT_EQ(line(posix, 1, "-> ", 2, 1300, true),
              "1:  -> POSIX  ADVISORY  WRITE 1300 08:01:5678 0 EOF\n");
    EXPECT_EQ(line(posix, 1, "-> ", 3, 1300, true),
              "1:   -> POSIX  ADVISORY  WRITE 1300 08:01:5678 0 EOF\n");
    // FL_OFDLCK is set on top of FL_POSIX and must win when the name is chosen. The pid of -1 is
    // printed as given.
    file_lock ofd = make_lock(FL_POSIX | FL_OFDLCK, F_RDLCK, 0, 99, file_x, file_x);
    EXPECT_EQ(line(ofd, 4, "", 0, -1, true), "4: OFDLCK ADVISORY  READ -1 08:01:5678 0 99\n");
    file_lock access = make_lock(FL_POSIX | FL_ACCESS, F_RDLCK, 5, 6, &owner_a);
    EXPECT_EQ(line(access, 9, "", 0, 7, false), "9: ACCESS *NOINODE* READ 7 <none>:0 5 6\n");
    file_lock lease = make_lock(FL_LEASE, F_RDLCK, 0, LOCK_EOF, file_x, file_x);
    EXPECT_EQ(line(lease, 2, "", 0, 1234, true), "2: LEASE  ACTIVE    READ 1234 08:01:5678 0 EOF\n");
    file_lock fl = make_lock(FL_FLOCK, F_WRLCK, 0, LOCK_EOF, file_x, file_x);
    EXPECT_EQ(line(fl, 3, "", 0, 1234, true), "3: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n");
    // Without an open file a lease record prints as BREAKER, while the lease above, which has one,
    // prints as ACTIVE.
    file_lock breaker = make_lock(FL_LEASE, F_WRLCK, 0, LOCK_EOF, nullptr);
    EXPECT_EQ(line(breaker, 2, "-> ", 1, 1300, false),
              "2: -> LEASE  BREAKER   WRITE 1300 <none>:0 0 EOF\n");
    // a breaking lease shows the state word and the type it heads for
    file_lock down = make_lock(FL_LEASE | FL_DOWNGRADE_PENDING, F_WRLCK, 0, LOCK_EOF, file_x, file_x);
    // The record's own type is F_WRLCK, but the pending downgrade makes the line say READ.
    EXPECT_EQ(line(down, 2, "", 0, 1234, true), "2: LEASE  BREAKING  READ 1234 08:01:5678 0 EOF\n");
    // The pending unlock overrides the stored read type in the same way, giving UNLCK.
    file_lock gone = make_lock(FL_DELEG | FL_UNLOCK_PENDING, F_RDLCK, 0, LOCK_EOF, file_x, file_x);
    EXPECT_EQ(line(gone, 2, "", 0, 0, true), "2: DELEG  BREAKING  UNLCK 0 08:01:5678 0 EOF\n");
    // With no kind flag set, both the name and the state fall back to UNKNOWN, while the type and
    // range still print.
    file_lock odd = make_lock(0, F_RDLCK, 0, LOCK_EOF, file_x, file_x);
    EXPECT_EQ(line(odd, 5, "", 0, 1, true), "5: UNKNOWN UNKNOWN  READ 1 08:01:5678 0 EOF\n");
}

} // namespace
