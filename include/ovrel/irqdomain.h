/*
 * Ties a controller's hardware interrupt numbers to system interrupt numbers through a domain
 * object and its table of callbacks. A creator supplies a firmware node, a size and the callbacks.
 * Mappings are then made singly through irq_create_mapping or in runs through
 * irq_domain_alloc_irqs, and found again through irq_find_mapping. The inline functions hold no
 * state of their own; they fix some arguments of a more general function or test a field. Domains
 * may be stacked through their parent pointer, and the functions ending in _parent take the child
 * domain as their argument.
 */
#pragma once
// Interrupt domains: translation between a controller's hardware interrupt
// numbers and the system's interrupt numbers, flat or stacked on a parent.
#include <ovrel/irq.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/radix-tree.h>
#include <ovrel/fwnode.h>

struct device_node;
struct device;
struct irq_domain;

// Sizes the param array of irq_fwspec, so a specifier carries at most 16 cells and whoever fills
// one must keep param_count within that.
#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

// A firmware interrupt specifier: controller node and its cells.
struct irq_fwspec {
    fwnode_handle *fwnode;
    int param_count;
    u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

// Travels beside the firmware node in the lookup functions, so that domains sharing one node can
// still be told apart. DOMAIN_BUS_ANY is zero, which is also what a zero-filled domain holds.
enum irq_domain_bus_token {
    DOMAIN_BUS_ANY = 0,
    DOMAIN_BUS_WIRED,
    DOMAIN_BUS_GENERIC_MSI,
    DOMAIN_BUS_PCI_MSI,
    DOMAIN_BUS_PLATFORM_MSI,
    DOMAIN_BUS_NEXUS,
    DOMAIN_BUS_IPI,
    DOMAIN_BUS_FSL_MC_MSI,
    DOMAIN_BUS_TI_SCI_INTA_MSI,
    DOMAIN_BUS_WAKEUP,
};

struct irq_domain_ops {
    // match is given a device-tree node, while select is given the whole specifier and so can also
    // decide by its cells.
    int (*match)(irq_domain *d, device_node *node, irq_domain_bus_token bus_token);
    int (*select)(irq_domain *d, irq_fwspec *fwspec, irq_domain_bus_token bus_token);
    // map and unmap deal with one interrupt per call, whereas alloc and free below deal with a run
    // of nr_irqs numbers starting at virq.
    int (*map)(irq_domain *d, unsigned int virq, unsigned long hw);
    void (*unmap)(irq_domain *d, unsigned int virq);
    // Takes raw device-tree cells; translate below does the same job from an irq_fwspec. Both hand
    // back the hardware number and the trigger type through the out pointers and use the return
    // value for status.
    int (*xlate)(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type);
    int (*alloc)(irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg);
    void (*free)(irq_domain *d, unsigned int virq, unsigned int nr_irqs);
    // Activation can report failure, but deactivate returns nothing, so a teardown path has no
    // error to handle from it.
    int (*activate)(irq_domain *d, irq_data *irqd, bool reserve);
    void (*deactivate)(irq_domain *d, irq_data *irqd);
    int (*translate)(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq, unsigned int *out_type);
};

// Each value is a separate bit, so they can be combined in the flags field of irq_domain.
enum : u32 {
    IRQ_DOMAIN_FLAG_HIERARCHY = 1u << 0,
    IRQ_DOMAIN_NAME_ALLOCATED = 1u << 1,
    IRQ_DOMAIN_FLAG_IPI_PER_CPU = 1u << 2,
    IRQ_DOMAIN_FLAG_IPI_SINGLE = 1u << 3,
    IRQ_DOMAIN_FLAG_MSI = 1u << 4,
    IRQ_DOMAIN_FLAG_MSI_REMAP = 1u << 5,
    IRQ_DOMAIN_MSI_NOMASK = 1u << 6,
};

// The reverse map has two stores, the radix tree and the trailing array. The array adds nothing to
// sizeof(irq_domain), so an allocation must add room for its entries, and no field may be placed
// after it.
struct irq_domain {
    list_head link;
    const char *name;
    const irq_domain_ops *ops;
    void *host_data;
    u32 flags;
    u32 mapcount;
    fwnode_handle *fwnode;
    irq_domain_bus_token bus_token;
    void *gc; // generic chips
    device *dev;
    irq_domain *parent;
    unsigned long hwirq_max;
    u32 revmap_size;
    radix_tree_root revmap_tree;
    mutex revmap_mutex;
    irq_data *revmap[];
};

// Node of a controller that firmware does not describe as a node.
struct irqchip_fwid {
    // Embedded rather than pointed to, so container_of can lead from the handle that callers hold
    // back to the whole record.
    fwnode_handle fwnode;
    unsigned int type;
    char *name;
    u64 pa;
};
enum { IRQCHIP_FWNODE_REAL = 0, IRQCHIP_FWNODE_NAMED = 1, IRQCHIP_FWNODE_NAMED_ID = 2 };
extern const fwnode_operations irqchip_fwnode_ops;
// Compares the address of the operations table, which identifies the kind of node without a type
// field. A null node gives false, so callers need no check of their own. Only a node that passes
// may be converted to its irqchip_fwid.
static inline bool is_fwnode_irqchip(const fwnode_handle *fw) { return fw && fw->ops == &irqchip_fwnode_ops; }
fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, const u64 *pa);
static inline fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
    // The id is fixed at 0 and no address is given, since this kind of node is told apart by name
    // alone.
    return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}
void irq_domain_free_fwnode(fwnode_handle *fwnode);

// Device-tree nodes as firmware nodes: of_fwnode_handle, to_of_node, is_of_node.
#include <ovrel/of.h>

irq_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_max, int direct_max,
                             const irq_domain_ops *ops, void *host_data);
static inline irq_domain *irq_domain_create_linear(fwnode_handle *fwnode, unsigned int size,
                                                   const irq_domain_ops *ops, void *host_data)
{
    // The size serves twice, as the length of the linear map and as the limit on hardware numbers:
    // a size of 64 passes 64 for both. The 0 after them is direct_max.
    return __irq_domain_add(fwnode, size, size, 0, ops, host_data);
}
static inline irq_domain *irq_domain_create_tree(fwnode_handle *fwnode, const irq_domain_ops *ops, void *host_data)
{
    // With a size of 0 no linear slots are asked for, and ~0UL lifts the limit on hardware
    // numbers, which suits sparse or very large ones.
    return __irq_domain_add(fwnode, 0, ~0UL, 0, ops, host_data);
}
irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
                                        fwnode_handle *fwnode, const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_ops *ops, void *host_data);
irq_domain *irq_domain_create_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     unsigned long first_hwirq, const irq_domain_ops *ops, void *host_data);
void irq_domain_remove(irq_domain *domain);
void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token);
void irq_set_default_host(irq_domain *domain);
irq_domain *irq_get_default_host(void);

irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, irq_domain_bus_token bus_token);
irq_domain *irq_find_matching_fwnode(fwnode_handle *fwnode, irq_domain_bus_token bus_token);
irq_domain *irq_find_host(device_node *node);
irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned int *irq);
static inline unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq)
{
    // Left unset on purpose: it is read only when a descriptor comes back, so
    // __irq_resolve_mapping must store the number whenever it returns non-null. A result of 0
    // means no mapping, so interrupt 0 cannot be reported as a found one.
    unsigned int irq;
    return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq);

int irq_domain_associate(irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq,
                                         const irq_affinity_desc *affinity);
static inline unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq)
{
    // The null affinity means that the caller states no preference about CPUs.
    return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
void irq_dispose_mapping(unsigned int virq);

int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
                            bool realloc, const irq_affinity_desc *affinity);
static inline int irq_domain_alloc_irqs(irq_domain *domain, unsigned int nr_irqs, int node, void *arg)
{
    // The base of -1 asks for no particular starting number, and realloc is false because the
    // descriptors are not already allocated. The signed result leaves room for a negative error,
    // unlike the unsigned one of irq_create_mapping.
    return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, nullptr);
}
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg);
void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs);
int irq_domain_alloc_irqs_hierarchy(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg);
int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq,
                                  const irq_chip *chip, void *chip_data);
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, const irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name);
void irq_domain_reset_irq_data(irq_data *irq_data);
// This and irq_domain_free_irqs_top have the signature of the free callback, so either can be
// placed directly in an irq_domain_ops.
void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void irq_domain_free_irqs_top(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
int irq_domain_disconnect_hierarchy(irq_domain *domain, unsigned int virq);
// Has the same reserve argument as the activate callback and can fail; its counterpart below
// cannot.
int irq_domain_activate_irq(irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(irq_data *irq_data);

unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(struct phandle_args *irq_data);

// Fits the translate callback, while the three xlate helpers after it fit xlate; they are not
// interchangeable in an irq_domain_ops.
int irq_domain_translate_twocell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type);
int irq_domain_xlate_twocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onecell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type);

// Tests the flag rather than the parent pointer, because the root of a stack has no parent yet
// still belongs to a hierarchy.
static inline bool irq_domain_is_hierarchy(const irq_domain *d) { return d->flags & IRQ_DOMAIN_FLAG_HIERARCHY; }

// IPIs reserved in an IPI domain for a set of CPUs.
int irq_reserve_ipi(irq_domain *domain, const cpumask *dest);
int irq_destroy_ipi(unsigned int irq, const cpumask *dest);
// Takes a CPU as well, because one IPI number may stand for a different hardware number on each
// CPU.
unsigned long ipi_get_hwirq(unsigned int irq, unsigned int cpu);
int ipi_send_single(unsigned int virq, unsigned int cpu);
int ipi_send_mask(unsigned int virq, const cpumask *dest);
// The underscored forms start from a descriptor the caller already holds, instead of an interrupt
// number.
int __ipi_send_single(irq_desc *desc, unsigned int cpu);
int __ipi_send_mask(irq_desc *desc, const cpumask *dest);

// Device-tree helpers built on the domains: the index-th interrupt of a node.
unsigned int irq_of_parse_and_map(device_node *dev, int index);
