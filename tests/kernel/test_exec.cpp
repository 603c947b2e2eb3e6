// Program execution in the running kernel: kernel_execve and execve from
// user programs, argument and environment strings, close-on-exec, signal
// actions, ETXTBSY, script rewriting and its depth limit, missing
// interpreters, and the caller going on after a failed exec.
//
// The programs executed are the embedded test programs (tests/kernel/user),
// reached through files under /exec_t holding "\x7fKTU" and a program
// name; a format handler of this file loads them the way a real loader
// does (point of no return, new image set-up, final stack, initial stack
// with argc/argv/envp), so the exec core is exercised whole without
// depending on any one executable format.
#include <ovrel/binfmts.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/ktest.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/signal.h>
#include <ovrel/string.h>
#include <ovrel/task_work.h>
#include <ovrel/uaccess.h>
#include <asm/cacheflush.h>
#include <asm/processor.h>
#include <asm/vdso.h>
#include <uapi/ovrel/fcntl.h>
#include "ktest_exec.h"
#include "ktest_user.h"

namespace {

constexpr char KTU_MAGIC[] = "\x7fKTU";

// Lays out argc, the argument pointers, NULL, the environment pointers and
// NULL below the strings, 16-byte aligned; answers the stack pointer or 0.
unsigned long ktu_initial_stack(linux_binprm *bprm)
{
    mm_struct *mm = current->mm;
    unsigned long pos = mm->arg_start;
    int items = bprm->argc + bprm->envc + 3;
    unsigned long sp = (bprm->p - (unsigned long)items * 8) & ~15UL;
    unsigned long __user *out = (unsigned long __user *)sp;
    if (put_user((unsigned long)bprm->argc, out++))
        return 0;
    for (int i = 0; i < bprm->argc + bprm->envc + 1; i++) {
        if (i == bprm->argc) {
            mm->arg_end = mm->env_start = pos;
            if (put_user(0UL, out++))
                return 0;
            continue;
        }
        if (put_user(pos, out++))
            return 0;
        long len = strnlen_user((const char __user *)pos, MAX_ARG_STRLEN);
        if (len <= 0)
            return 0;
        pos += (unsigned long)len;
    }
    if (put_user(0UL, out))
        return 0;
    mm->env_end = pos;
    return sp;
}

int ktu_load(linux_binprm *bprm);

linux_binfmt ktu_format = {
    .lh = LIST_HEAD_INIT(ktu_format.lh),
    .module = nullptr,
    .load_binary = ktu_load,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_core_size = 0,
};

int ktu_load(linux_binprm *bprm)
{
    // "\x7fKTV": the same with the stack 64 KiB below the top of user
    // space, so that a large argument area overlaps its old place when moved
    bool low = memcmp(bprm->buf, "\x7fKTV", 4) == 0;
    if (memcmp(bprm->buf, KTU_MAGIC, 4) != 0 && !low)
        return -ENOEXEC;
    char name[64];
    strscpy(name, bprm->buf + 4, sizeof(name));
    const ktest_uprog *prog = ktest_uprog_find(name);
    if (!prog)
        return -ENOEXEC;

    int ret = begin_new_exec(bprm);
    if (ret)
        return ret;
    setup_new_exec(bprm);
    ret = setup_arg_pages(bprm, low ? STACK_TOP_MAX - 65536 : KTEST_UPROG_STACK_TOP, EXSTACK_DISABLE_X);
    if (ret)
        return ret;

    mm_struct *mm = current->mm;
    unsigned long size = PAGE_ALIGN(prog->len + KTEST_UPROG_SLACK);
    unsigned long addr = vm_mmap(nullptr, KTEST_UPROG_BASE, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
    if (IS_ERR_VALUE(addr))
        return (int)(long)addr;
    if (copy_to_user((void __user *)addr, prog->image, prog->len) ||
        caches_clean_inval_user_pou(addr, addr + prog->len))
        return -EFAULT;
    mm->start_code = addr;
    mm->end_code = addr + prog->len;
    mm->start_brk = mm->brk = addr + size;
    ret = arch_setup_additional_pages(bprm, 0);
    if (ret)
        return ret;
    set_binfmt(&ktu_format);

    unsigned long sp = ktu_initial_stack(bprm);
    if (!sp)
        return -EFAULT;
    finalize_exec(bprm);
    pt_regs *regs = current_pt_regs();
    start_thread(regs, addr, sp);
    // the programs take the stack pointer from SP at their entry
    (void)regs;
    return 0;
}

// Writes a file of the test tree.
bool exec_put_file(const char *path, const void *data, size_t len, umode_t mode)
{
    file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
    if (IS_ERR(f))
        return false;
    loff_t pos = 0;
    bool ok = kernel_write(f, data, len, &pos) == (ssize_t)len;
    // closed at once (the deferred close runs as task work): a writer
    // still counted would make the exec ETXTBSY
    fput(f);
    task_work_run();
    return ok;
}

bool exec_put_str(const char *path, const char *text) { return exec_put_file(path, text, strlen(text), 0755); }

} // namespace

bool ktest_exec_tree(void)
{
    static bool done;
    if (done)
        return true;
    int err = init_mkdir("/exec_t", 0755);
    if (err && err != -EEXIST)
        return false;
    static const char args_file[] = "\x7fKTU" "exec_args";
    bool ok = exec_put_file("/exec_t/args", args_file, sizeof(args_file), 0755);
    ok &= exec_put_str("/exec_t/script", "#!/exec_t/args\n");
    ok &= exec_put_str("/exec_t/sarg", "#! /exec_t/args  -o  x  \nrest\n");
    ok &= exec_put_str("/exec_t/badinterp", "#!/exec_t/nowhere\n");
    ok &= exec_put_str("/exec_t/c0", "#!/exec_t/c1\n");
    ok &= exec_put_str("/exec_t/c1", "#!/exec_t/c2\n");
    ok &= exec_put_str("/exec_t/c2", "#!/exec_t/c3\n");
    ok &= exec_put_str("/exec_t/c3", "#!/exec_t/c4\n");
    ok &= exec_put_str("/exec_t/c4", "#!/exec_t/c5\n");
    ok &= exec_put_str("/exec_t/c5", "#!/exec_t/args\n");
    // not executable by anyone: the open for exec refuses it
    ok &= exec_put_file("/exec_t/noexec", args_file, sizeof(args_file), 0644);
    ok &= exec_put_file("/exec_t/suid", args_file, sizeof(args_file), 04755);
    ok &= exec_put_file("/exec_t/sgid_nox", args_file, sizeof(args_file), 02745);
    static const char low_file[] = "\x7fKTV" "exec_args";
    ok &= exec_put_file("/exec_t/args_low", low_file, sizeof(low_file), 0755);
    static const char bench_file[] = "\x7fKTU" "exec_bench";
    ok &= exec_put_file("/exec_t/bench", bench_file, sizeof(bench_file), 0755);
    // the same programs as static ELF files
    const ktest_uprog *args_elf = ktest_uprog_find("exec_args.elf");
    const ktest_uprog *bench_elf = ktest_uprog_find("exec_bench.elf");
    ok &= args_elf && exec_put_file("/exec_t/args.elf", args_elf->image, args_elf->len, 0755);
    ok &= bench_elf && exec_put_file("/exec_t/bench.elf", bench_elf->image, bench_elf->len, 0755);
    if (ok) {
        register_binfmt(&ktu_format);
        done = true;
    }
    return ok;
}

namespace {

struct exec_req {
    const char *path;
    const char *const *argv;
    const char *const *envp;
    int result; // kernel_execve's error when it returned
};

int exec_child(void *arg)
{
    exec_req *req = (exec_req *)arg;
    int ret = kernel_execve(req->path, req->argv, req->envp);
    if (!ret)
        return 0; // back to user space as the new program
    req->result = ret;
    // the exec failed: end the process with a status the test can tell apart
    do_exit(250 << 8);
}

} // namespace

int ktest_exec_run(const char *path, const char *const *argv, const char *const *envp, int *exec_err)
{
    exec_req req = {path, argv, envp, 0};
    kernel_sigaction(SIGCHLD, 0);
    pid_t pid = user_mode_thread(exec_child, &req, SIGCHLD);
    if (pid < 0)
        return -1;
    int status = 0;
    if (kernel_wait(pid, &status) < 0)
        return -1;
    *exec_err = req.result;
    return status;
}

KTEST(exec_kernel_execve_args)
{
    KASSERT(ktest_exec_tree());
    const char *argv[] = {"/exec_t/args", "alpha", "", "beta gamma", nullptr};
    const char *envp[] = {"HOME=/", "EXPECT=/exec_t/args|alpha||beta gamma", nullptr};
    int err = -1;
    int status = ktest_exec_run("/exec_t/args", argv, envp, &err);
    KEXPECT(err == 0);
    KEXPECT(status == 0);
    if (status)
        pr_err("ktest: exec_args status %#x\n", status);
}

KTEST(exec_kernel_execve_errors)
{
    KASSERT(ktest_exec_tree());
    const char *argv[] = {"x", nullptr};
    const char *envp[] = {nullptr};
    struct {
        const char *path;
        int want;
    } cases[] = {
        {"/exec_t/missing", -ENOENT},
        {"/exec_t", -EACCES},            // a directory
        {"/exec_t/noexec", -EACCES},     // no execute permission
        {"/exec_t/badinterp", -ENOENT},  // the interpreter does not exist
        {"/exec_t/c0", -ELOOP},          // six scripts, then the program
    };
    for (auto &c : cases) {
        int err = 0;
        int status = ktest_exec_run(c.path, argv, envp, &err);
        KEXPECT(err == c.want);
        KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 250);
        if (err != c.want)
            pr_err("ktest: exec %s: %d, want %d\n", c.path, err, c.want);
    }
}

KTEST(exec_script_rewrites)
{
    KASSERT(ktest_exec_tree());
    struct {
        const char *path;
        const char *expect;
    } cases[] = {
        {"/exec_t/script", "EXPECT=/exec_t/args|/exec_t/script|two"},
        // one argument with its inner spaces, trailing ones trimmed
        {"/exec_t/sarg", "EXPECT=/exec_t/args|-o  x|/exec_t/sarg|two"},
        // five rewrites and the program: six searches are allowed
        {"/exec_t/c1", "EXPECT=/exec_t/args|/exec_t/c5|/exec_t/c4|/exec_t/c3|/exec_t/c2|/exec_t/c1|two"},
    };
    for (auto &c : cases) {
        const char *argv[] = {"one", "two", nullptr};
        const char *envp[] = {c.expect, nullptr};
        int err = -1;
        int status = ktest_exec_run(c.path, argv, envp, &err);
        KEXPECT(err == 0);
        KEXPECT(status == 0);
        if (err || status)
            pr_err("ktest: exec %s: error %d status %#x\n", c.path, err, status);
    }
}

KTEST(exec_kernel_execve_limits)
{
    KASSERT(ktest_exec_tree());
    // one string of exactly the largest size passes, one byte more does not
    static char big[MAX_ARG_STRLEN + 1];
    memset(big, 'a', sizeof(big) - 1);
    big[MAX_ARG_STRLEN] = '\0';
    const char *argv[] = {"/exec_t/args", big, nullptr};
    const char *envp[] = {nullptr};
    int err = 0;
    int status = ktest_exec_run("/exec_t/args", argv, envp, &err);
    KEXPECT(err == -E2BIG);
    KEXPECT(ktest_wexitstatus(status) == 250);
    big[MAX_ARG_STRLEN - 1] = '\0';
    // accepted: the checker then fails for want of EXPECT, with its own code
    err = -1;
    status = ktest_exec_run("/exec_t/args", argv, envp, &err);
    KEXPECT(err == 0);
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 3);
}

KTEST(exec_elf_static_program)
{
    KASSERT(ktest_exec_tree());
    // the checker as a static ELF file: the exec core with the ELF loader,
    // and the running program keeps writers out of its file
    const char *argv[] = {"/exec_t/args.elf", "elf", nullptr};
    const char *envp[] = {"EXPECT=/exec_t/args.elf|elf", "TXTBSY=/exec_t/args.elf", nullptr};
    int err = -1;
    int status = ktest_exec_run("/exec_t/args.elf", argv, envp, &err);
    KEXPECT(err == 0);
    KEXPECT(status == 0);
    if (err || status)
        pr_err("ktest: static ELF checker: error %d status %#x\n", err, status);
    // a script whose interpreter is the ELF program
    KASSERT(exec_put_str("/exec_t/elfscript", "#!/exec_t/args.elf -x\n"));
    const char *sargv[] = {"s", "y", nullptr};
    const char *senvp[] = {"EXPECT=/exec_t/args.elf|-x|/exec_t/elfscript|y", nullptr};
    err = -1;
    status = ktest_exec_run("/exec_t/elfscript", sargv, senvp, &err);
    KEXPECT(err == 0);
    KEXPECT(status == 0);
}

KTEST(exec_stack_move_overlapping)
{
    KASSERT(ktest_exec_tree());
    // ~100 KB of strings: the stack area spans many pages and its final
    // place, 64 KiB lower, overlaps the old one
    static char arg[100000], expect[sizeof(arg) + 64];
    memset(arg, 'q', sizeof(arg) - 1);
    arg[sizeof(arg) - 1] = '\0';
    strscpy(expect, "EXPECT=/exec_t/args_low|", sizeof(expect));
    strscpy(expect + strlen(expect), arg, sizeof(expect) - strlen(expect));
    const char *argv[] = {"/exec_t/args_low", arg, nullptr};
    const char *envp[] = {expect, nullptr};
    int err = -1;
    int status = ktest_exec_run("/exec_t/args_low", argv, envp, &err);
    KEXPECT(err == 0);
    KEXPECT(status == 0);
    if (err || status)
        pr_err("ktest: overlapping stack move: error %d status %#x\n", err, status);
}

namespace {
int exec_user(ktest_state *__kt, long which)
{
    if (!ktest_exec_tree())
        return -1;
    int status = -1;
    if (ktest_user_run_named_arg("exec_caller", (unsigned long)which, &status) != 0)
        return -1;
    if (status)
        pr_err("ktest: exec_caller %ld: status %#x\n", which, status);
    return status;
}
} // namespace

KTEST(exec_user_execve) { KEXPECT(exec_user(__kt, 1) == 0); }
KTEST(exec_user_missing_interpreter) { KEXPECT(exec_user(__kt, 2) == 0); }
KTEST(exec_user_eloop) { KEXPECT(exec_user(__kt, 3) == 0); }
KTEST(exec_user_null_argv) { KEXPECT(exec_user(__kt, 4) == 0); }
KTEST(exec_user_execveat_cloexec_script) { KEXPECT(exec_user(__kt, 5) == 0); }
KTEST(exec_user_execveat_empty_path) { KEXPECT(exec_user(__kt, 6) == 0); }
KTEST(exec_user_leader_with_threads) { KEXPECT(exec_user(__kt, 7) == 0); }
KTEST(exec_user_from_non_leader) { KEXPECT(exec_user(__kt, 8) == 0); }
KTEST(exec_user_set_user_id) { KEXPECT(exec_user(__kt, 9) == 0); }
KTEST(exec_user_set_group_id_without_group_exec) { KEXPECT(exec_user(__kt, 10) == 0); }
KTEST(exec_user_vfork_child) { KEXPECT(exec_user(__kt, 11) == 0); }
