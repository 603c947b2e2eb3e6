// Host tests of the argument rules of process creation: the clone3 record,
// the legacy clone request and the flag combinations copy_process refuses.
#include <ovrel/sched/task.h>
#include <ovrel/errno.h>
#include <host/uaccess.h>
#include <cstring>
#include "../../../kernel/fork_internal.h"

namespace {

// A clone3 record in fake user memory, with room for a longer tail.
struct user_clone_args {
    // Twice the largest record size accepted below, so a request for 4097 bytes still lies inside
    // the buffer and is refused for its size, not for a fault.
    host_user_buffer buf{8192};
    clone_args *args() { return (clone_args *)buf.data; }
    const clone_args __user *user() { return (const clone_args __user *)buf.data; }
};

// Clears the kernel record before the copy, so a field the copy skips reads as zero. The set_tid
// pointer has to be stored after that clearing: it names the kernel array that receives the ids
// read from user memory.
int copy_args(user_clone_args &u, size_t size, kernel_clone_args *k, pid_t *set_tid)
{
    *k = kernel_clone_args{};
    k->set_tid = set_tid;
    return copy_clone_args_from_user(k, u.user(), size);
}

TEST(Clone3, RecordSizes)
{
    user_clone_args u;
    kernel_clone_args k;
    pid_t tids[MAX_PID_NS_LEVEL];
    u.args()->flags = CLONE_SHARE_VM;
    u.args()->exit_signal = 17;
    // A size is accepted from 64 to 4096 bytes, but any byte past the 88 known ones must be zero.
    // So 96 bytes pass when the tail is clear and give -E2BIG when byte 90 is set.
    struct {
        size_t size;
        int tail_byte; // offset of a non-zero byte, or -1
        int expect;
    } cases[] = {
        {63, -1, -EINVAL},   {4097, -1, -E2BIG}, {64, -1, 0},       {80, -1, 0},
        {88, -1, 0},         {96, -1, 0},        {96, 90, -E2BIG},  {4096, 4095, -E2BIG},
        {4096, -1, 0},
    };
    for (auto &c : cases) {
        // Wipes only the tail, so the byte set by the row before can't spoil this one while flags
        // and exit_signal, stored once above the loop, stay in place.
        memset(u.buf.data + 88, 0, 8192 - 88);
        if (c.tail_byte >= 0)
            u.buf.data[c.tail_byte] = 1;
        EXPECT_EQ(copy_args(u, c.size, &k, tids), c.expect) << c.size << " " << c.tail_byte;
        if (!c.expect) {
            EXPECT_EQ(k.flags, CLONE_SHARE_VM);
            EXPECT_EQ(k.exit_signal, 17);
        }
    }
}

TEST(Clone3, ShortRecordReadsZeros)
{
    user_clone_args u;
    kernel_clone_args k;
    pid_t tids[MAX_PID_NS_LEVEL];
    // fields past a version-0 record are not read
    u.args()->set_tid = 0x1234;
    // A count of 40 would be refused if it were read, as it is over the limit of 32, so the zero
    // result below also shows that the field was left out.
    u.args()->set_tid_size = 40;
    u.args()->cgroup = 7;
    EXPECT_EQ(copy_args(u, CLONE_ARGS_SIZE_VER0, &k, tids), 0);
    EXPECT_EQ(k.set_tid_size, 0u);
    EXPECT_EQ(k.cgroup, 0);
}

TEST(Clone3, FieldChecks)
{
    user_clone_args u;
    kernel_clone_args k;
    pid_t tids[MAX_PID_NS_LEVEL];
    host_user_buffer tid_buf(4096);
    ((pid_t *)tid_buf.data)[0] = 55;
    // The user record carries the array's address as a plain 64-bit number, and this one points to
    // readable fake user memory, unlike the 16 used in a row below.
    u64 tid_addr = (u64)(unsigned long)tid_buf.data;
    struct {
        u64 flags, exit_signal, set_tid, set_tid_size, cgroup;
        size_t size;
        int expect;
    } cases[] = {
        // set_tid_size above 32 is refused before the array is read
        {0, 0, 8, 33, 0, 88, -EINVAL},
        {0, 0, 0, 1, 0, 88, -EINVAL},
        {0, 0, tid_addr, 0, 0, 88, -EINVAL},
        {0, 0, tid_addr, 1, 0, 88, 0},
        {0, 0, 16, 1, 0, 88, -EFAULT}, // unmapped array
        {0, 65, 0, 0, 0, 88, -EINVAL},
        {0, 64, 0, 0, 0, 88, 0},
        {0, 0x111, 0, 0, 0, 88, -EINVAL},
        {CLONE_IN_CGROUP, 0, 0, 0, 3, 80, -EINVAL},
        {CLONE_IN_CGROUP, 0, 0, 0, 0x80000000ULL, 88, -EINVAL},
        {CLONE_IN_CGROUP, 0, 0, 0, 3, 88, 0},
    };
    for (auto &c : cases) {
        // Covers more than the 88 bytes in use, so a row starts without values from the one
        // before.
        memset(u.buf.data, 0, 128);
        u.args()->flags = c.flags;
        u.args()->exit_signal = c.exit_signal;
        u.args()->set_tid = c.set_tid;
        u.args()->set_tid_size = c.set_tid_size;
        u.args()->cgroup = c.cgroup;
        // Reset for each row, so the 55 checked below can only come from this row's copy.
        tids[0] = 0;
        EXPECT_EQ(copy_args(u, c.size, &k, tids), c.expect)
            << std::hex << c.flags << " sig " << c.exit_signal << " tid size " << c.set_tid_size;
        if (!c.expect && c.set_tid_size)
            EXPECT_EQ(tids[0], 55);
    }
}

TEST(Clone3, FaultOnRecord)
{
    // The size is a valid one, so the result comes from reading the record at the unmapped address
    // 16 and not from the size check.
    kernel_clone_args k = {};
    EXPECT_EQ(copy_clone_args_from_user(&k, (const clone_args __user *)16, 88), -EFAULT);
}

TEST(Clone3, FlagAndStackRules)
{
    // The stack rows probe the limit at 1 << 48: a stack starting 0x1000 below it may be 0x1000
    // long, ending exactly on the limit, but not 0x2000. The last row has a size that is over the
    // limit by itself.
    struct {
        u64 flags;
        int exit_signal;
        unsigned long stack, stack_size;
        bool valid;
    } cases[] = {
        {CLONE_SHARE_VM, 17, 0, 0, true},
        {CLONE_NEW_TIME, 17, 0, 0, true},           // the one flag of the signal byte
        {0x40, 17, 0, 0, false},                    // any other bit of the low byte
        {CLONE_RESERVED_DETACHED, 17, 0, 0, false},
        {1ULL << 34, 17, 0, 0, false},
        {CLONE_RESET_SIGHAND, 17, 0, 0, true},
        {CLONE_RESET_SIGHAND | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM, 0, 0, 0, false},
        {CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM, 17, 0, 0, false},
        {CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM, 0, 0, 0, true},
        {CLONE_SIBLING, 17, 0, 0, false},
        {0, 17, 0x10000, 0, false},                 // a stack needs its size
        {0, 17, 0, 0x1000, false},                  // and a size its stack
        {0, 17, 0x10000, 0x1000, true},
        {0, 17, (1UL << 48) - 0x1000, 0x1000, true},
        {0, 17, (1UL << 48) - 0x1000, 0x2000, false},
        {0, 17, 0x1000, (1UL << 48) + 1, false},
    };
    for (auto &c : cases) {
        kernel_clone_args k = {};
        k.flags = c.flags;
        k.exit_signal = c.exit_signal;
        k.stack = c.stack;
        k.stack_size = c.stack_size;
        EXPECT_EQ(clone3_args_valid(&k), c.valid) << std::hex << c.flags << " " << c.stack;
        // A successful check also rewrites the record: stack comes in as the lowest address and
        // leaves as the end, so 0x10000 with size 0x1000 becomes 0x11000. Running the check twice
        // on one record would therefore move the stack twice.
        if (c.valid && c.stack)
            EXPECT_EQ(k.stack, c.stack + c.stack_size); // the child starts at the top
    }
}

TEST(Clone, LegacyRequest)
{
    // The record is deliberately not cleared here, so the call itself has to fill every field
    // compared below, including the zero stack_size.
    kernel_clone_args k;
    int word;
    // the exit-signal byte is split off and not checked; high bits are lost
    clone_legacy_args(&k, 0x1000000000ULL | CLONE_SHARE_VM | 65, 0x7000, host_user(&word), 0x99,
                      host_user(&word) + 1);
    EXPECT_EQ(k.flags, CLONE_SHARE_VM);
    // 65 is the value the clone3 path refuses with -EINVAL; here it passes through unchanged.
    EXPECT_EQ(k.exit_signal, 65);
    // The legacy call has one pointer argument for both uses, so pidfd and parent_tid receive the
    // same address.
    EXPECT_EQ(k.pidfd, host_user(&word));
    EXPECT_EQ(k.parent_tid, host_user(&word));
    EXPECT_EQ(k.child_tid, host_user(&word) + 1);
    EXPECT_EQ(k.stack, 0x7000u);
    EXPECT_EQ(k.stack_size, 0u);
    EXPECT_EQ(k.tls, 0x99u);
}

TEST(Clone, FlagCombinations)
{
    // The states below are copies of this one with a single field changed, so where a row differs
    // from its plain counterpart, that field is the cause.
    const clone_caller_state plain = {.may_create_userns = true};
    clone_caller_state no_userns = plain;
    no_userns.may_create_userns = false;
    clone_caller_state init = plain;
    init.unkillable = true;
    clone_caller_state other_pidns = plain;
    other_pidns.pid_ns_differs = true;
    clone_caller_state other_timens = plain;
    other_timens.time_ns_differs = true;
    // The three flags depend on each other: sharing the group needs shared signal handlers, and
    // those need shared memory. Rows that drop one of them expect -EINVAL.
    const u64 thread = CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM;
    struct {
        u64 flags;
        const clone_caller_state *caller;
        int expect;
    } cases[] = {
        {0, &plain, 0},
        {thread, &plain, 0},
        {CLONE_NEW_MOUNT | CLONE_SHARE_FS, &plain, -EINVAL},
        {CLONE_NEW_USER | CLONE_SHARE_FS, &plain, -EINVAL},
        {CLONE_NEW_USER, &plain, 0},
        {CLONE_NEW_USER, &no_userns, -EPERM},
        {CLONE_SAME_GROUP | CLONE_SHARE_VM, &plain, -EINVAL},
        // the sighand rule catches a thread without a shared address space
        {CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND, &plain, -EINVAL},
        {CLONE_SHARE_SIGHAND, &plain, -EINVAL},
        {CLONE_SIBLING, &init, -EINVAL},
        {CLONE_SIBLING, &plain, 0},
        {thread | CLONE_NEW_PID, &plain, -EINVAL},
        {thread, &other_pidns, -EINVAL},
        {CLONE_NEW_PID, &other_pidns, 0},
        {CLONE_SHARE_VM, &other_timens, -EINVAL},
        {0, &other_timens, 0},
        {CLONE_RETURN_PIDFD | CLONE_RESERVED_DETACHED, &plain, -EINVAL},
        {CLONE_RETURN_PIDFD | thread, &plain, -EINVAL},
        {CLONE_RETURN_PIDFD, &plain, 0},
    };
    // The namespace rows come in pairs: a differing pid namespace blocks a thread but not a new
    // pid namespace, and a differing time namespace blocks shared memory but not a plain fork.
    for (auto &c : cases)
        EXPECT_EQ(clone_flags_check(c.flags, c.caller), c.expect) << std::hex << c.flags;
}

// The no-trace flag gives 0, meaning no event. Otherwise the vfork flag decides before the exit
// signal does: 17 alone is reported as a fork, but with that flag as a vfork, and an exit signal
// of 0 as a clone.
TEST(Clone, TraceEvents)
{
    EXPECT_EQ(clone_trace_event(0, 17), PTRACE_EVENT_FORK_NR);
    EXPECT_EQ(clone_trace_event(CLONE_VFORK_WAIT | CLONE_SHARE_VM, 17), PTRACE_EVENT_VFORK_NR);
    EXPECT_EQ(clone_trace_event(0, 0), PTRACE_EVENT_CLONE_NR);
    EXPECT_EQ(clone_trace_event(CLONE_NO_TRACE, 17), 0);
}

} // namespace
