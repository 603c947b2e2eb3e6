// The fake controller and the services the core needs of subsystems that
// do not exist on the host.
#include "irq_fake.h"
#include <ovrel/of.h>
#include <ovrel/sched.h>
#include <ovrel/kthread.h>
#include <ovrel/task_work.h>
#include <ovrel/sprintf.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstddef>

fake_chip_log fake_log;
fwnode_handle fake_fwnode = {nullptr};

static void rec(const char *op) { fake_log.ops.push_back(op); }
static void f_mask(irq_data *d) { rec("mask"); }
static void f_unmask(irq_data *d) { rec("unmask"); }
static void f_ack(irq_data *d) { rec("ack"); }
static void f_eoi(irq_data *d) { rec("eoi"); }
static void f_disable(irq_data *d) { rec("disable"); }
static int f_set_type(irq_data *d, unsigned int type)
{
    rec("set_type");
    return fake_log.set_type_result;
}
static int f_retrigger(irq_data *d)
{
    rec("retrigger");
    return fake_log.retrigger_ok;
}

irq_chip fake_chip = {
    .name = "fake",
    .irq_disable = f_disable,
    .irq_ack = f_ack,
    .irq_mask = f_mask,
    .irq_unmask = f_unmask,
    .irq_eoi = f_eoi,
    .irq_retrigger = f_retrigger,
    .irq_set_type = f_set_type,
};

irq_chip fake_lazy_chip = {
    .name = "fake-lazy",
    .irq_ack = f_ack,
    .irq_mask = f_mask,
    .irq_unmask = f_unmask,
    .irq_eoi = f_eoi,
    .irq_retrigger = f_retrigger,
    .irq_set_type = f_set_type,
};

static irq_flow_handler_t fake_flow;
static int fake_map(irq_domain *d, unsigned int virq, unsigned long hw)
{
    irq_set_chip_and_handler(virq, hw >= 32 ? &fake_lazy_chip : &fake_chip, fake_flow);
    return 0;
}
static const irq_domain_ops fake_ops = {.map = fake_map, .xlate = irq_domain_xlate_onetwocell};

irq_domain *fake_domain_create(irq_flow_handler_t flow)
{
    fake_flow = flow;
    return irq_domain_create_linear(&fake_fwnode, 64, &fake_ops, nullptr);
}

// Device-tree nodes do not exist here: no handle carries their operations.
const fwnode_operations of_fwnode_ops = {};

// Tasklets run when a test asks (the softirq machinery is the kernel's).
static tasklet_struct *fake_tasklets;
void __tasklet_schedule(tasklet_struct *t)
{
    t->next = fake_tasklets;
    fake_tasklets = t;
}
void fake_run_tasklets(void)
{
    while (tasklet_struct *t = fake_tasklets) {
        fake_tasklets = t->next;
        __atomic_fetch_and(&t->state, ~(1UL << TASKLET_STATE_SCHED), __ATOMIC_SEQ_CST);
        t->callback(t);
    }
}

#include <ovrel/seq_file.h>
int arch_show_interrupts(seq_file *p, int prec)
{
    seq_write(p, "ARCH\n", 5);
    return 0;
}

// Handler threads on the host: created with their name, never scheduled.
// Their first wake-up reports them ready (what the thread's loop does on the
// kernel); the tests run the per-wake-up step by hand.
struct fake_kthread {
    task_struct task;
    irqaction *action;
    int wakeups;
};
static_assert(offsetof(fake_kthread, task) == 0, "task first: the task pointer is the record");
std::vector<std::string> fake_thread_names;
int fake_threads_alive;

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
    fake_kthread *k = (fake_kthread *)calloc(1, sizeof(*k));
    va_list ap;
    va_start(ap, namefmt);
    vsnprintf(k->task.comm, sizeof(k->task.comm), namefmt, ap);
    va_end(ap);
    refcount_set(&k->task.usage, 1);
    k->action = (irqaction *)data;
    fake_thread_names.push_back(k->task.comm);
    fake_threads_alive++;
    return &k->task;
}
int wake_up_process(task_struct *p)
{
    fake_kthread *k = (fake_kthread *)p;
    k->wakeups++;
    set_bit(IRQTF_READY, &k->action->thread_flags);
    return 1;
}
int kthread_stop(task_struct *k)
{
    k->flags |= PF_EXITING;
    fake_threads_alive--;
    put_task_struct(k);
    return 0;
}
void __put_task_struct(task_struct *t) { free(t); }
bool kthread_should_stop(void) { return false; }
void sched_set_fifo(task_struct *p) {}
int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask) { return 0; }
// The thread loop never runs on the host, so its exit callback is never
// queued or cancelled.
void *kthread_data(task_struct *k) { return ((fake_kthread *)k)->action; }
int task_work_add(task_struct *task, callback_head *twork, enum task_work_notify_mode mode) { return 0; }
callback_head *task_work_cancel_func(task_struct *task, task_work_func_t func) { return nullptr; }

// No /proc on the host: the directories are the kernel image's.
void register_irq_proc(unsigned int irq, irq_desc *desc) {}
void unregister_irq_proc(unsigned int irq, irq_desc *desc) {}
void register_handler_proc(unsigned int irq, irqaction *action) {}
void unregister_handler_proc(unsigned int irq, irqaction *action) {}
