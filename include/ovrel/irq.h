/*
 * Gives controller drivers their view of an interrupt line and the calls that build one up. A line
 * number leads through irq_get_irq_data to an irq_data, which points at the chip whose callbacks
 * drive the hardware and at an irq_common_data that the line's levels share. Where controllers are
 * stacked, parent_data links a level to the next one, and the parent helpers let a chip pass an
 * operation along that link. Descriptors have to be allocated before a chip, a flow handler and
 * data can be attached to their numbers, and are handed back with irq_free_descs.
 */
#pragma once
// Interrupt lines as controller drivers see them: the chip operation table,
// the per-level interrupt data, the state and settings words, and the
// set-up operations that attach chip, flow handler and data to a line.
#include <ovrel/types.h>
#include <ovrel/cpumask.h>

struct irq_desc;
struct irq_domain;
struct irq_chip;
struct msi_desc;
struct msi_msg;
struct seq_file;
struct module;

typedef void (*irq_flow_handler_t)(irq_desc *desc);

// Trigger types (descriptor state bits 0-3, request flag bits 0-3).
enum {
    IRQ_TYPE_NONE = 0,
    IRQ_TYPE_EDGE_RISING = 1,
    IRQ_TYPE_EDGE_FALLING = 2,
    // Both edges are the two single-edge bits together: 1 | 2 = 3. Test a single edge with a
    // bitwise and, since a comparison with 1 misses a line set to both.
    IRQ_TYPE_EDGE_BOTH = 3,
    IRQ_TYPE_LEVEL_HIGH = 4,
    IRQ_TYPE_LEVEL_LOW = 8,
    IRQ_TYPE_LEVEL_MASK = 0xc,
    IRQ_TYPE_SENSE_MASK = 0xf,
    // Equal to IRQ_TYPE_SENSE_MASK, so a trigger type goes into the state word and comes out again
    // without a shift.
    IDS_TRIGGER_MASK = 0xf,
};

// State bits of the common state word.
enum : u32 {
    // State bits start at 8, above the trigger bits. This numbering is separate from that of the
    // settings word below, so the two sets of constants must not be mixed.
    IDS_AFFINITY_PENDING = 1u << 8,
    IDS_ACTIVATED = 1u << 9,
    IDS_NO_BALANCING = 1u << 10,
    IDS_PER_CPU = 1u << 11,
    IDS_AFFINITY_SET = 1u << 12,
    // Kept apart from the trigger bits: a change between edge and level has to update both,
    // because irqd_is_level_type reads this bit and irqd_get_trigger_type reads bits 0-3.
    IDS_LEVEL = 1u << 13,
    IDS_WAKEUP = 1u << 14,
    IDS_MOVE_IN_PROCESS = 1u << 15,
    // Disabled and masked are recorded separately, so neither state may be inferred from the
    // other.
    IDS_DISABLED = 1u << 16,
    IDS_MASKED = 1u << 17,
    IDS_INPROGRESS = 1u << 18,
    IDS_WAKEUP_ARMED = 1u << 19,
    IDS_MANAGED = 1u << 21,
    IDS_STARTED = 1u << 22,
    IDS_MANAGED_SHUTDOWN = 1u << 23,
    IDS_SINGLE_TARGET = 1u << 24,
    IDS_TRIGGER_SET = 1u << 25,
    IDS_CAN_RESERVE = 1u << 26,
    IDS_ENFORCE_IRQCTX = 1u << 27,
    IDS_AFFINITY_ON_ACTIVATE = 1u << 28,
    IDS_ENABLED_ON_SUSPEND = 1u << 29,
};

// Settings bits (the descriptor's settings word).
enum : u32 {
    // Level is 0x100 in the settings word but 0x2000 in the state word, where 0x100 means
    // IDS_AFFINITY_PENDING.
    IRQ_LEVEL = 1u << 8,
    IRQ_PER_CPU = 1u << 9,
    IRQ_NOPROBE = 1u << 10,
    IRQ_NOREQUEST = 1u << 11,
    IRQ_NOAUTOEN = 1u << 12,
    IRQ_NOBALANCE = 1u << 13,
    IRQ_MOVE_IN_PROCESS = 1u << 14,
    IRQ_NESTED = 1u << 15,
    IRQ_NOTHREAD = 1u << 16,
    IRQ_PERCPU_DEVID = 1u << 17,
    IRQ_POLLED = 1u << 18,
    IRQ_UNLAZY = 1u << 19,
    IRQ_HIDDEN = 1u << 20,
    // Bit 21 lies outside the modify mask below: 0x1fff0f covers bits 0-3 and 8-20, so IRQ_HIDDEN
    // is inside it and this flag is not.
    IRQ_NODEBUG = 1u << 21,
    // what irq_modify_status may change
    IRQF_MODIFY_MASK = 0x1fff0f,
};

// Chip flags.
enum : unsigned long {
    // These are unsigned long to match irq_chip.flags. Bit 3 has no name here.
    CHIPF_SET_TYPE_MASKED = 1ul << 0,
    CHIPF_EOI_IF_HANDLED = 1ul << 1,
    CHIPF_MASK_ON_SUSPEND = 1ul << 2,
    CHIPF_SKIP_SET_WAKE = 1ul << 4,
    CHIPF_ONESHOT_SAFE = 1ul << 5,
    CHIPF_EOI_THREADED = 1ul << 6,
    CHIPF_SUPPORTS_LEVEL_MSI = 1ul << 7,
    CHIPF_SUPPORTS_NMI = 1ul << 8,
    CHIPF_ENABLE_WAKEUP_ON_SUSPEND = 1ul << 9,
    CHIPF_AFFINITY_PRE_STARTUP = 1ul << 10,
};

// Answers of irq_set_affinity and irq_set_type.
enum {
    // Zero is not the sole good answer: 1 and 2 also report success, so a caller that treats
    // nonzero as failure would reject them. They tell the caller how much of the follow-up work
    // the chip has already done.
    IRQ_SET_MASK_OK = 0,
    IRQ_SET_MASK_OK_NOCOPY = 1,
    IRQ_SET_MASK_OK_DONE = 2,
};

// Chip states for the get/set state operations.
enum irqchip_irq_state {
    IRQCHIP_STATE_PENDING = 0,
    IRQCHIP_STATE_ACTIVE = 1,
    IRQCHIP_STATE_MASKED = 2,
    IRQCHIP_STATE_LINE_LEVEL = 3,
};

// Shared by every level of one interrupt.
struct irq_common_data {
    // Holds the trigger type in bits 0-3 and the IDS_ flags above them. It is a plain word, not an
    // atomic one.
    u32 state;
    u32 node;
    // Belongs to the line as a whole, unlike irq_data.chip_data, which belongs to one level.
    void *handler_data;
    msi_desc *msi_desc;
    cpumask affinity;
    // The CPUs the hardware really targets, which may be fewer than the affinity asked for, for
    // instance when a controller can deliver to a single CPU.
    cpumask effective_affinity;
    u32 ipi_offset;
};

// One domain level of an interrupt.
struct irq_data {
    u32 mask;
    u32 irq;
    // The number inside this level's domain. Levels of the same line can have different values
    // here while irq stays the same.
    unsigned long hwirq;
    irq_common_data *common;
    irq_chip *chip;
    irq_domain *domain;
    // The next level towards the CPU, or null at the outermost one, so a walk along the hierarchy
    // ends on null.
    irq_data *parent_data;
    void *chip_data;
};

// Operations of one interrupt controller type.
struct irq_chip {
    const char *name;
    unsigned int (*irq_startup)(irq_data *data);
    void (*irq_shutdown)(irq_data *data);
    void (*irq_enable)(irq_data *data);
    void (*irq_disable)(irq_data *data);
    void (*irq_ack)(irq_data *data);
    void (*irq_mask)(irq_data *data);
    // Masks and acknowledges in one operation, for controllers that can combine the two register
    // writes.
    void (*irq_mask_ack)(irq_data *data);
    void (*irq_unmask)(irq_data *data);
    void (*irq_eoi)(irq_data *data);
    int (*irq_set_affinity)(irq_data *data, const cpumask *dest, bool force);
    int (*irq_retrigger)(irq_data *data);
    int (*irq_set_type)(irq_data *data, unsigned int flow_type);
    int (*irq_set_wake)(irq_data *data, unsigned int on);
    // Brackets changes to a controller behind a slow bus such as I2C. The callbacks in between may
    // run where sleeping is forbidden, so they just note the new settings, and irq_bus_sync_unlock
    // writes them out before it drops the lock.
    void (*irq_bus_lock)(irq_data *data);
    void (*irq_bus_sync_unlock)(irq_data *data);
    void (*irq_suspend)(irq_data *data);
    void (*irq_resume)(irq_data *data);
    void (*irq_pm_shutdown)(irq_data *data);
    void (*irq_calc_mask)(irq_data *data);
    void (*irq_print_chip)(irq_data *data, seq_file *p);
    int (*irq_request_resources)(irq_data *data);
    void (*irq_release_resources)(irq_data *data);
    // Composing fills in msg with the address and data, and irq_write_msi_msg then programs that
    // message into the device. They are separate because different levels may do the two halves.
    void (*irq_compose_msi_msg)(irq_data *data, msi_msg *msg);
    void (*irq_write_msi_msg)(irq_data *data, msi_msg *msg);
    // The answer comes back through state; the return value carries an error code, so check it
    // before using the answer.
    int (*irq_get_irqchip_state)(irq_data *data, irqchip_irq_state which, bool *state);
    int (*irq_set_irqchip_state)(irq_data *data, irqchip_irq_state which, bool state);
    int (*irq_set_vcpu_affinity)(irq_data *data, void *vcpu_info);
    void (*ipi_send_single)(irq_data *data, unsigned int cpu);
    void (*ipi_send_mask)(irq_data *data, const cpumask *dest);
    int (*irq_nmi_setup)(irq_data *data);
    void (*irq_nmi_teardown)(irq_data *data);
    unsigned long flags;
};
// The name, 31 callbacks and the flags word make 33 pointer-sized members. Adding or removing an
// operation must change this number too.
static_assert(sizeof(irq_chip) == 33 * sizeof(void *));

extern irq_chip no_irq_chip;
extern irq_chip dummy_irq_chip;

// For example, a state of 0x2004 gives 4, IRQ_TYPE_LEVEL_HIGH, with the IDS_LEVEL bit stripped
// off.
static inline u32 irqd_get_trigger_type(const irq_data *d) { return d->common->state & IDS_TRIGGER_MASK; }
static inline bool irqd_is_level_type(const irq_data *d) { return d->common->state & IDS_LEVEL; }
static inline bool irqd_irq_disabled(const irq_data *d) { return d->common->state & IDS_DISABLED; }
static inline bool irqd_irq_masked(const irq_data *d) { return d->common->state & IDS_MASKED; }
static inline bool irqd_is_activated(const irq_data *d) { return d->common->state & IDS_ACTIVATED; }
static inline bool irqd_is_started(const irq_data *d) { return d->common->state & IDS_STARTED; }
// A plain read-modify-write of a word shared by the line's levels: two unserialised updates can
// lose one another's bits, so callers need to hold off concurrent writers. The same goes for
// irqd_clear.
static inline void irqd_set(irq_data *d, u32 bits) { d->common->state |= bits; }
static inline void irqd_clear(irq_data *d, u32 bits) { d->common->state &= ~bits; }
static inline unsigned long irqd_to_hwirq(const irq_data *d) { return d->hwirq; }
static inline void *irq_data_get_irq_chip_data(const irq_data *d) { return d->chip_data; }
static inline const cpumask *irq_data_get_affinity_mask(const irq_data *d) { return &d->common->affinity; }
static inline const cpumask *irq_data_get_effective_affinity_mask(const irq_data *d)
{
    return &d->common->effective_affinity;
}
// Copies the mask into the shared data, so the new value shows at whichever level it is read and
// the caller's mask need not outlive the call.
static inline void irq_data_update_effective_affinity(irq_data *d, const cpumask *m)
{
    cpumask_copy(&d->common->effective_affinity, m);
}

// --- setting a line up --------------------------------------------------------
int irq_set_chip(unsigned int irq, const irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
// Can answer null, which irq_get_trigger_type below checks for before it reads the state.
irq_data *irq_get_irq_data(unsigned int irq);
void *irq_get_chip_data(unsigned int irq);
irq_chip *irq_get_chip(unsigned int irq);
// The bits to clear come before the bits to set, and both have the same type, so swapped arguments
// still compile. The wrappers below pass 0 for the half they leave alone.
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
// The flag is a negative one, so allowing probing means clearing it.
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
    // Installs an ordinary, unchained handler without a name.
    __irq_set_handler(irq, handle, 0, nullptr);
}
void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);
static inline void irq_set_chip_and_handler(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
int irq_set_percpu_devid(unsigned int irq);
int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity);
int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity);

// --- flow handlers --------------------------------------------------------------
void handle_level_irq(irq_desc *desc);
void handle_edge_irq(irq_desc *desc);
void handle_fasteoi_irq(irq_desc *desc);
void handle_fasteoi_ack_irq(irq_desc *desc);
void handle_fasteoi_mask_irq(irq_desc *desc);
void handle_simple_irq(irq_desc *desc);
void handle_untracked_irq(irq_desc *desc);
// Takes a line number where the other handlers here take a descriptor, so it does not fit
// irq_flow_handler_t and has to be called directly.
void handle_nested_irq(unsigned int irq);
void handle_percpu_irq(irq_desc *desc);
void handle_percpu_devid_irq(irq_desc *desc);
void handle_fasteoi_nmi(irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);

// --- hierarchy helpers ------------------------------------------------------------
void irq_chip_enable_parent(irq_data *data);
void irq_chip_disable_parent(irq_data *data);
void irq_chip_ack_parent(irq_data *data);
void irq_chip_mask_parent(irq_data *data);
void irq_chip_mask_ack_parent(irq_data *data);
void irq_chip_unmask_parent(irq_data *data);
void irq_chip_eoi_parent(irq_data *data);
// Has the signature of the chip's irq_set_affinity, so a chip with nothing to add at its own level
// can put this helper straight into its table. Many of the neighbouring helpers match their
// callbacks in the same way.
int irq_chip_set_affinity_parent(irq_data *data, const cpumask *dest, bool force);
int irq_chip_set_type_parent(irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(irq_data *data, unsigned int on);
int irq_chip_request_resources_parent(irq_data *data);
void irq_chip_release_resources_parent(irq_data *data);
int irq_chip_retrigger_hierarchy(irq_data *data);
int irq_chip_set_parent_state(irq_data *data, irqchip_irq_state which, bool val);
int irq_chip_get_parent_state(irq_data *data, irqchip_irq_state which, bool *state);
// Returns int where the chip's irq_compose_msi_msg returns nothing, so it cannot be used as that
// callback.
int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg);
int irq_chip_pm_get(irq_data *data);
int irq_chip_pm_put(irq_data *data);

// --- descriptor allocation ------------------------------------------------------------
// One entry per allocated descriptor: its affinity and whether the kernel
// manages it.
struct irq_affinity_desc {
    cpumask mask;
    unsigned int is_managed : 1;
};

#define NR_IRQS 64
// 64 + 8196 = 8260 bits, which leaves room for numbers well past NR_IRQS.
#define IRQ_BITMAP_BITS (NR_IRQS + 8196)
extern int nr_irqs;
extern cpumask irq_default_affinity;

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                      const irq_affinity_desc *affinity);
static inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node)
{
    // Passes no owning module and no affinity table.
    return __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr);
}
void irq_free_descs(unsigned int from, unsigned int cnt);
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }
unsigned int irq_get_next_irq(unsigned int offset);
void irq_lock_sparse(void);
void irq_unlock_sparse(void);
int early_irq_init(void);

// The per-CPU count of every interrupt delivered on the CPU (read by /proc/stat).
u64 kstat_cpu_irqs_sum(unsigned int cpu);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);
// Count of interrupts no handler took (the "Err" row).
extern atomic_t irq_err_count;

static inline u32 irq_get_trigger_type(unsigned int irq)
{
    irq_data *d = irq_get_irq_data(irq);
    // An unknown line gives 0, the same answer as IRQ_TYPE_NONE, so callers cannot tell the two
    // apart.
    return d ? irqd_get_trigger_type(d) : 0;
}
