#pragma once
// Interrupt specifiers of device-tree nodes: resolving a device's interrupts
// to their controller and mapping them to kernel interrupt numbers.
#include <ovrel/of.h>

struct resource;
struct device;
struct irq_domain;

typedef int (*of_irq_init_cb_t)(device_node *, device_node *);

device_node *of_irq_find_parent(device_node *child);
const __be32 *of_irq_parse_imap_parent(const __be32 *imap, int len, phandle_args *out_irq);
int of_irq_parse_raw(const __be32 *addr, phandle_args *out_irq);
int of_irq_parse_one(device_node *device, int index, phandle_args *out_irq);
unsigned int irq_of_parse_and_map(device_node *dev, int index);
int of_irq_get(device_node *dev, int index);
int of_irq_get_byname(device_node *dev, const char *name);
int of_irq_to_resource(device_node *dev, int index, resource *r);
int of_irq_to_resource_table(device_node *dev, resource *res, int nr_irqs);
int of_irq_count(device_node *dev);
u32 of_msi_map_id(device *dev, device_node *msi_np, u32 id_in);
irq_domain *of_msi_map_get_device_domain(device *dev, u32 id, u32 bus_token);
irq_domain *of_msi_get_domain(device *dev, const device_node *np, u32 token);
void of_msi_configure(device *dev, const device_node *np);
// Initialises the interrupt controllers of the tree that match, parents
// first; the match data is the init(node, parent) function.
void of_irq_init(const of_device_id *matches);
