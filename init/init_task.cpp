// The first task: the boot CPU runs start_kernel on its stack and later
// becomes the idle task.
#include <ovrel/sched.h>
#include <ovrel/cred.h>
#include <ovrel/fs_struct.h>
#include <ovrel/nsproxy.h>
#include <ovrel/sched/signal.h>

unsigned long init_stack[THREAD_SIZE / sizeof(unsigned long)]
    __attribute__((section(".data..init_task"), aligned(THREAD_ALIGN)));

task_struct init_task = {
    // no CPU holds its FP/SIMD state yet
    .thread_info = {.flags = 1UL << TIF_FOREIGN_FPSTATE, .cpu = 0},
    .__state = 0,
    .stack = init_stack,
    .flags = 0x00200000, // kernel thread
    .pid = 0,
    .tgid = 0,
    .comm = "swapper",
    .thread = {.fp_form = FP_STATE_FPSIMD, .fp_last_cpu = FPSIMD_NO_CPU},
    .real_cred = &init_cred,
    .cred = &init_cred,
    .fs = &init_fs,
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .pending = {LIST_HEAD_INIT(init_task.pending.list), {{0}}},
    .restart_block = {.fn = do_no_restart_syscall},
};

// Marks the end of a task's stack so that an overrun can be detected.
void set_task_stack_end_magic(task_struct *tsk)
{
    *end_of_stack(tsk) = STACK_END_MAGIC;
}
