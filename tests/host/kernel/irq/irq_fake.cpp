// The fake controller and the services the core needs of subsystems that
// do not exist on the host.
#include "irq_fake.h"
#include <ovrel/of.h>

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

// Device-tree nodes do not exist on the host.
fwnode_handle *of_fwnode_handle(const device_node *np) { return nullptr; }
device_node *to_of_node(const fwnode_handle *fwnode) { return nullptr; }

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
