// System-call dispatch in the running kernel: the native table's
// not-implemented slots, the conversion of register values to argument
// types, results of 32-bit tasks, the tag-fault restart, the architecture's
// own calls and the return-to-user work. Then (prefix "user_") small user
// programs in processes of their own make real system calls.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/kthread.h>
#include <ovrel/timer.h>
#include <ovrel/sched.h>
#include <ovrel/string.h>
#include <ovrel/syscalls.h>
#include <asm/cpufeature.h>
#include <asm/exception.h>
#include <asm/syscall.h>
#include <asm/sysreg.h>
#include <asm/syscall_nr.h>
#include "ktest_user.h"

// Runs `fn` with the DAIF state of the caller restored afterwards (the
// dispatcher leaves everything masked after an untraced call).
template <typename F> static void with_daif_kept(F fn)
{
    unsigned long daif = read_sysreg(daif);
    fn();
    write_sysreg(daif, daif);
}

static pt_regs fresh_regs(void)
{
    pt_regs regs = {};
    regs.syscallno = NO_SYSCALL;
    return regs;
}

// ---- the native table ---------------------------------------------------------------

KTEST(entry_table_unimplemented)
{
    // the numbers no call has in the generic numbering
    auto ni = [](unsigned int nr) { return nr == 42 || (nr >= 244 && nr <= 259) || (nr >= 295 && nr <= 423); };
    unsigned int count = 0;
    for (unsigned int nr = 0; nr < NR_syscalls; nr++) {
        if (ni(nr)) {
            KEXPECT(sys_call_table[nr] == __arm64_sys_ni_syscall);
            count++;
        }
        KEXPECT(sys_call_table[nr] != nullptr);
    }
    KEXPECT(count == 146);
    // optional calls that are not built answer through their fallbacks
    static const unsigned int fallbacks[] = {288, 289, 290, 294};
    for (unsigned int nr : fallbacks) {
        pt_regs regs = fresh_regs();
        KEXPECT(sys_call_table[nr](&regs) == -ENOSYS);
    }
    // calls that exist are connected by their own definitions
    KEXPECT(sys_call_table[__NR_clock_gettime] != __arm64_sys_ni_syscall);
    KEXPECT(sys_call_table[__NR_mmap] != __arm64_sys_ni_syscall);
    KEXPECT(sys_call_table[__NR_personality] != __arm64_sys_ni_syscall);
    KEXPECT(__NR_getpid == 172 && __NR_restart_syscall == 128 && __NR_set_mempolicy_home_node == 450);
    KEXPECT(sys_ni_syscall() == -ENOSYS);
}

// ---- argument conversion and dispatch --------------------------------------------

static struct {
    int i;
    unsigned int u;
    long l;
    const char __user *p;
    short s;
    unsigned long ul;
} echo_seen;

SYSCALL_DEFINE6(ktest_echo, int, i, unsigned int, u, long, l, const char __user *, p, short, s,
                unsigned long, ul)
{
    echo_seen.i = i;
    echo_seen.u = u;
    echo_seen.l = l;
    echo_seen.p = p;
    echo_seen.s = s;
    echo_seen.ul = ul;
    return -4095;
}

SYSCALL_DEFINE0(ktest_minus_one) { return -1; }

static const syscall_fn_t ktest_table[] = {__arm64_sys_ktest_echo, __arm64_sys_ktest_minus_one};

KTEST(entry_arguments_intact)
{
    pt_regs regs = fresh_regs();
    regs.regs[0] = 0xdeadbeefffffff85UL; // int: low half, sign-extended: -123
    regs.regs[1] = 0xffffffff00000005UL; // unsigned int: low half: 5
    regs.regs[2] = 0x8000000000000001UL; // long: all of it
    regs.regs[3] = 0x0000ffffabcd1230UL; // pointer: all of it
    regs.regs[4] = 0x123456789abcfffeUL; // short: -2
    regs.regs[5] = 0xfedcba9876543210UL;
    regs.regs[8] = 0;
    memset(&echo_seen, 0, sizeof(echo_seen));
    with_daif_kept([&] { el0_svc_common(&regs, 0, 2, ktest_table); });

    KEXPECT(echo_seen.i == -123);
    KEXPECT(echo_seen.u == 5);
    KEXPECT(echo_seen.l == (long)0x8000000000000001UL);
    KEXPECT((unsigned long)echo_seen.p == 0x0000ffffabcd1230UL);
    KEXPECT(echo_seen.s == -2);
    KEXPECT(echo_seen.ul == 0xfedcba9876543210UL);
    // the result replaces x0; the first argument stays in orig_x0
    KEXPECT(regs.regs[0] == (u64)-4095);
    KEXPECT(regs.orig_x0 == 0xdeadbeefffffff85UL);
    KEXPECT(regs.syscallno == 0);
    KEXPECT(regs.regs[5] == 0xfedcba9876543210UL);
}

KTEST(entry_bad_numbers)
{
    // beyond the table, negative (the number is the low 32 bits, signed),
    // and the slots without a call
    static const u64 numbers[] = {451, 452, 1000, 0x7fffffff, 0xffffffffUL, 0x80000000UL, 42, 295, 423};
    for (u64 nr : numbers) {
        pt_regs regs = fresh_regs();
        regs.regs[0] = 0x1111;
        regs.regs[1] = 0x2222;
        regs.regs[8] = nr;
        with_daif_kept([&] { do_el0_svc(&regs); });
        KEXPECT(regs.regs[0] == (u64)-ENOSYS);
        KEXPECT(regs.regs[1] == 0x2222);
        KEXPECT(regs.orig_x0 == 0x1111);
    }
}

static void set_flag(int bit) { __atomic_fetch_or(&current->thread_info.flags, 1UL << bit, __ATOMIC_RELAXED); }
static void clear_flag(int bit) { __atomic_fetch_and(&current->thread_info.flags, ~(1UL << bit), __ATOMIC_RELAXED); }

KTEST(entry_compat_result_cut)
{
    // A 32-bit task sees its results in the low half of x0 only; its
    // numbers beyond the table and in the empty slots answer -ENOSYS.
    pt_regs regs = fresh_regs();
    set_flag(TIF_32BIT);
    with_daif_kept([&] { el0_svc_common(&regs, 1, 2, ktest_table); });
    u64 minus_one = regs.regs[0];
    regs = fresh_regs();
    with_daif_kept([&] { el0_svc_common(&regs, 500, 2, ktest_table); });
    u64 beyond = regs.regs[0];
    regs = fresh_regs();
    regs.regs[7] = 394;
    with_daif_kept([&] { do_el0_svc_compat(&regs); });
    u64 pkey = regs.regs[0];
    clear_flag(TIF_32BIT);

    KEXPECT(minus_one == 0xffffffffUL);
    KEXPECT(beyond == 0xffffffdaUL);
    KEXPECT(pkey == 0xffffffdaUL);
}

KTEST(entry_tag_fault_restarts)
{
    // a pending asynchronous tag fault: the call does not run, it is
    // restarted once the fault was reported
    pt_regs regs = fresh_regs();
    regs.regs[0] = 7;
    memset(&echo_seen, 0, sizeof(echo_seen));
    set_flag(TIF_MTE_ASYNC_FAULT);
    with_daif_kept([&] { el0_svc_common(&regs, 0, 2, ktest_table); });
    clear_flag(TIF_MTE_ASYNC_FAULT);
    KEXPECT(regs.regs[0] == (u64)-ERESTARTNOINTR);
    KEXPECT(echo_seen.i == 0);
    KEXPECT(regs.orig_x0 == 7);
}

// ---- the architecture's calls ------------------------------------------------------

KTEST(entry_mmap_offset_in_pages)
{
    pt_regs regs = fresh_regs();
    regs.regs[1] = 4096;
    regs.regs[5] = 4095; // not a whole page
    KEXPECT(sys_call_table[__NR_mmap](&regs) == -EINVAL);
    regs.regs[5] = 1;
    KEXPECT(sys_call_table[__NR_mmap](&regs) == -EINVAL);
}

KTEST(entry_personality)
{
    unsigned int before = current->personality;
    pt_regs regs = fresh_regs();
    regs.regs[0] = 0xffffffffUL; // query only
    KEXPECT(sys_call_table[__NR_personality](&regs) == (long)before);
    KEXPECT(current->personality == before);

    regs.regs[0] = 0x0040000; // ADDR_NO_RANDOMIZE
    KEXPECT(sys_call_table[__NR_personality](&regs) == (long)before);
    KEXPECT(current->personality == 0x0040000);

    // the 32-bit personality needs 32-bit EL0 on this system
    bool el0_32 = (read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1) & 0xf) == 2;
    regs.regs[0] = 8;
    long ret = sys_call_table[__NR_personality](&regs);
    if (el0_32) {
        KEXPECT(ret == 0x0040000);
        KEXPECT(current->personality == 8);
    } else {
        KEXPECT(ret == -EINVAL);
        KEXPECT(current->personality == 0x0040000);
    }
    current->personality = before;
}

// ---- what tracers and restarts read ---------------------------------------------------

KTEST(entry_syscall_get_helpers)
{
    pt_regs regs = fresh_regs();
    for (int i = 0; i < 6; i++)
        regs.regs[i] = 0x100 + i;
    regs.regs[8] = 0;
    memset(&echo_seen, 0, sizeof(echo_seen));
    with_daif_kept([&] { el0_svc_common(&regs, 0, 2, ktest_table); });

    unsigned long args[6];
    syscall_get_arguments(current, &regs, args);
    for (int i = 0; i < 6; i++)
        KEXPECT(args[i] == 0x100UL + i);
    KEXPECT(syscall_get_nr(current, &regs) == 0);
    KEXPECT(syscall_get_return_value(current, &regs) == -4095);
    KEXPECT(syscall_get_error(current, &regs) == -4095);
    KEXPECT(syscall_get_arch(current) == 0xc00000b7u);
    syscall_rollback(current, &regs);
    KEXPECT(regs.regs[0] == 0x100);
    syscall_set_return_value(current, &regs, 0, 5);
    KEXPECT(syscall_get_error(current, &regs) == 0);
    KEXPECT(regs.regs[0] == 5);
}

KTEST(entry_notify_resume_loop)
{
    // the work loop clears what it served and returns with DAIF masked
    pt_regs regs = fresh_regs();
    unsigned long daif = read_sysreg(daif);
    set_flag(TIF_NOTIFY_RESUME);
    __asm__ __volatile__("msr daifset, #0xf" ::: "memory");
    do_notify_resume(&regs, READ_ONCE(current->thread_info.flags));
    unsigned long after = read_sysreg(daif);
    unsigned long flags = READ_ONCE(current->thread_info.flags);
    write_sysreg(daif, daif);
    KEXPECT((after & 0x3c0) == 0x3c0);
    KEXPECT(!(flags & (1UL << TIF_NOTIFY_RESUME)));
}

// ---- user programs -------------------------------------------------------------------

// Runs program `name` and expects it to exit with code 0; a failing check N
// in the program shows as "exit code N".
static void expect_program_passes(ktest_state *__kt, const char *name)
{
    int status = -1;
    int ret = ktest_user_run_named(name, &status);
    KASSERT(ret == 0);
    if (!ktest_wifexited(status) || ktest_wexitstatus(status) != 0)
        pr_err("ktest: user program %s: status %#x (exit code %d, signal %d)\n", name, status,
               ktest_wexitstatus(status), ktest_wtermsig(status));
    KEXPECT(ktest_wifexited(status));
    KEXPECT(ktest_wexitstatus(status) == 0);
}

KTEST(user_syscall_basic) { expect_program_passes(__kt, "syscall_basic"); }

KTEST(user_fork_tls) { expect_program_passes(__kt, "fork_tls"); }

// ---- inspecting a task's system call --------------------------------------------------

static int idle_thread_fn(void *)
{
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

KTEST(entry_task_current_syscall)
{
    // a blocked task: what its saved user registers say
    task_struct *t = kthread_run(idle_thread_fn, nullptr, "ktest-inspect");
    KASSERT(!IS_ERR(t));
    while (READ_ONCE(t->__state) == TASK_RUNNING || READ_ONCE(t->on_cpu))
        schedule_timeout_uninterruptible(1);
    pt_regs *regs = task_pt_regs(t);
    regs->syscallno = 63;
    regs->orig_x0 = 0x70;
    for (int i = 1; i < 6; i++)
        regs->regs[i] = 0x70 + i;
    regs->sp = 0x7ffff000;
    regs->pc = 0x400123;
    syscall_info info;
    KEXPECT(task_current_syscall(t, &info) == 0);
    KEXPECT(info.data.nr == 63);
    KEXPECT(info.sp == 0x7ffff000 && info.data.instruction_pointer == 0x400123);
    for (int i = 0; i < 6; i++)
        KEXPECT(info.data.args[i] == 0x70UL + i);
    // no call: no arguments
    regs->syscallno = NO_SYSCALL;
    KEXPECT(task_current_syscall(t, &info) == 0);
    KEXPECT(info.data.nr == NO_SYSCALL && info.data.args[1] == 0);
    KEXPECT(kthread_stop(t) == 0);

    // the current task is read directly
    KEXPECT(task_current_syscall(current, &info) == 0);
    KEXPECT(info.data.nr == task_pt_regs(current)->syscallno);
}
