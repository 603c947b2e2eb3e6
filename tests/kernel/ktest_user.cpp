// Running small user programs in processes of their own: a test fixture in
// place of a program loader (there are no files to load from). The new
// process starts as a kernel thread of the caller, takes a fresh address
// space the way exec installs one, maps the image and a stack, copies the
// image and returns to user space at its entry; the caller waits for its
// exit status.
#include <ovrel/binfmts.h>
#include <asm/fpsimd.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/string.h>
#include <ovrel/uaccess.h>
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/vdso.h>
#include "ktest_user.h"

#define KTEST_SIGCHLD 17

// The layout exec picks, with the stack limit given (memory areas).
void arch_pick_mmap_layout_for(mm_struct *mm, unsigned long rlim_stack_cur, bool randomize, bool compat,
                               bool legacy_personality);

// The table the build generates from tests/kernel/user/*.c, ended by a
// record with no name.
extern "C" const ktest_uprog ktest_uprogs[];

const ktest_uprog *ktest_uprog_find(const char *name)
{
    for (const ktest_uprog *p = ktest_uprogs; p->name; p++)
        if (!strcmp(p->name, name))
            return p;
    return nullptr;
}

// What the parent hands the new process, and how its set-up went.
struct ktest_user_start {
    const u8 *image;
    size_t len;
    unsigned long arg;
    int error; // set-up failure, 0 when the program ran
};

// Makes `mm` the current task's address space (the task had none: it was a
// kernel thread until now).
static void ktest_user_install_mm(mm_struct *mm)
{
    task_lock(current);
    local_irq_disable();
    current->mm = mm;
    current->active_mm = mm;
    check_and_switch_context(mm);
    local_irq_enable();
    task_unlock(current);
}

static int ktest_user_setup(ktest_user_start *st)
{
    mm_struct *mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    unsigned long size = PAGE_ALIGN(st->len + KTEST_UPROG_SLACK);
    // the heap starts right after the program
    mm->start_brk = mm->brk = KTEST_UPROG_BASE + size;
    arch_pick_mmap_layout_for(mm, 8UL << 20, true, false, false);
    ktest_user_install_mm(mm);
    // dumpable by its user, as exec leaves an ordinary program
    set_dumpable(mm, SUID_DUMP_USER);

    unsigned long addr = vm_mmap(nullptr, KTEST_UPROG_BASE, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
    if (IS_ERR_VALUE(addr))
        return (int)(long)addr;
    if (addr != KTEST_UPROG_BASE)
        return -EFAULT;
    if (copy_to_user((void __user *)addr, st->image, st->len))
        return -EFAULT;
    // the program is fetched through the instruction cache
    if (caches_clean_inval_user_pou(addr, addr + st->len))
        return -EFAULT;

    unsigned long stack = vm_mmap(nullptr, KTEST_UPROG_STACK_TOP - KTEST_UPROG_STACK_SIZE,
                                  KTEST_UPROG_STACK_SIZE, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_STACK, 0);
    if (IS_ERR_VALUE(stack))
        return (int)(long)stack;

    // the vDSO, as every 64-bit program gets it at execution
    int ret = arch_setup_additional_pages(nullptr, 0);
    if (ret)
        return ret;

    // a fresh register state and SVE vector length, as exec gives
    fpsimd_flush_thread();
    pt_regs *regs = current_pt_regs();
    start_thread(regs, addr, KTEST_UPROG_STACK_TOP);
    regs->regs[0] = st->arg;
    regs->regs[1] = mm->context.vdso_base;
    return 0;
}

// The new process: from here ret_from_fork returns to user space.
static int ktest_user_exec(void *arg)
{
    ktest_user_start *st = (ktest_user_start *)arg;
    int err = ktest_user_setup(st);
    if (err) {
        // no user state to return to: end here, the parent reads why
        st->error = err;
        do_exit(255 << 8);
    }
    return 0;
}

static int ktest_user_run_arg(const u8 *image, size_t len, unsigned long arg, int *status)
{
    ktest_user_start st = {.image = image, .len = len, .arg = arg, .error = 0};

    // the child's exit status must wait for us, not be discarded
    kernel_sigaction(KTEST_SIGCHLD, 0);
    pid_t pid = user_mode_thread(ktest_user_exec, &st, KTEST_SIGCHLD);
    if (pid < 0)
        return pid;
    // a zero status is not stored: it is the starting value
    *status = 0;
    int ret = kernel_wait(pid, status);
    if (ret < 0)
        return ret;
    return st.error;
}

int ktest_user_run(const u8 *image, size_t len, int *status) { return ktest_user_run_arg(image, len, 0, status); }

int ktest_user_run_named(const char *name, int *status)
{
    const ktest_uprog *p = ktest_uprog_find(name);
    if (!p)
        return -ENOENT;
    return ktest_user_run_arg(p->image, p->len, 0, status);
}

int ktest_user_run_named_arg(const char *name, unsigned long arg, int *status)
{
    const ktest_uprog *p = ktest_uprog_find(name);
    if (!p)
        return -ENOENT;
    return ktest_user_run_arg(p->image, p->len, arg, status);
}
