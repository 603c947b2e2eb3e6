// Interrupt domains: hardware numbers of one controller to system numbers.
//
// The reverse map is a linear table for hwirqs below the domain's linear
// size and a radix tree above; both are read lock-free on the interrupt
// path and updated under the domain's reverse-map mutex.
#define pr_fmt(fmt) "irq: " fmt
#include "internals.h"
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sprintf.h>
#include <ovrel/of.h>

// All published domains, newest at the head. Protected by irq_domain_mutex.
static LIST_HEAD(irq_domain_list);
// Also serializes the creation and removal of mappings. The functions ending in _locked expect it
// to be held, and taking it again inside them would deadlock.
DEFINE_MUTEX(irq_domain_mutex);
// Used wherever a caller passes a null domain.
static irq_domain *irq_default_domain;
static int unknown_domains;

static const char *irqchip_fwnode_get_name(const fwnode_handle *fwnode)
{
    return container_of(fwnode, irqchip_fwid, fwnode)->name;
}
const fwnode_operations irqchip_fwnode_ops = {.get_name = irqchip_fwnode_get_name};

// Makes a firmware handle for a controller that has no device tree node. Its name is "name",
// "name-id" or "irqchip@" with the address in hex, depending on type. Returns null if memory runs
// out.
fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, const u64 *pa)
{
    irqchip_fwid *fwid = (irqchip_fwid *)kzalloc(sizeof(*fwid), GFP_KERNEL);
    char *n;
    if (!fwid)
        return nullptr;
    switch (type) {
    case IRQCHIP_FWNODE_NAMED:
        n = kasprintf(GFP_KERNEL, "%s", name);
        break;
    case IRQCHIP_FWNODE_NAMED_ID:
        n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
        break;
    default:
        n = kasprintf(GFP_KERNEL, "irqchip@%llx", pa ? (unsigned long long)*pa : 0ULL);
        break;
    }
    if (!n) {
        kfree(fwid);
        return nullptr;
    }
    fwid->type = type;
    fwid->name = n;
    fwid->pa = pa ? *pa : 0;
    fwid->fwnode.ops = &irqchip_fwnode_ops;
    return &fwid->fwnode;
}

void irq_domain_free_fwnode(fwnode_handle *fwnode)
{
    // container_of() below is valid just for handles embedded in an irqchip_fwid, so other kinds
    // are refused.
    if (WARN_ON(!is_fwnode_irqchip(fwnode)))
        return;
    irqchip_fwid *fwid = container_of(fwnode, irqchip_fwid, fwnode);
    kfree(fwid->name);
    kfree(fwid);
}

// Builds a domain that lookups cannot find yet. size is the number of linear slots, and hwirq_max
// is the first hardware number to be refused. ops must not be null.
static irq_domain *__irq_domain_create(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_max,
                                       const irq_domain_ops *ops, void *host_data)
{
    // The linear reverse map sits directly behind the structure in the same allocation. Zeroing
    // makes its slots start out unmapped.
    irq_domain *domain = (irq_domain *)kzalloc(sizeof(*domain) + sizeof(irq_data *) * size, GFP_KERNEL);
    if (!domain)
        return nullptr;
    if (is_fwnode_irqchip(fwnode)) {
        irqchip_fwid *fwid = container_of(fwnode, irqchip_fwid, fwnode);
        if (fwid->type == IRQCHIP_FWNODE_NAMED || fwid->type == IRQCHIP_FWNODE_NAMED_ID) {
            domain->name = kstrdup(fwid->name, GFP_KERNEL);
            if (!domain->name) {
                kfree(domain);
                return nullptr;
            }
            // Records that the domain owns its name, so that irq_domain_remove() and a later
            // rename free it.
            domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
        } else {
            // Borrowed, not copied: the name still belongs to the handle, so the handle must
            // outlive the domain's use of it.
            domain->name = fwid->name;
        }
    } else if (device_node *np = to_of_node(fwnode)) {
        char *name = kasprintf(GFP_KERNEL, "%pOF", np);
        if (!name) {
            kfree(domain);
            return nullptr;
        }
        // The node's full path contains slashes, which a single file or directory name cannot
        // hold. "/soc/pic" becomes ":soc:pic".
        for (char *p = name; *p; p++)
            if (*p == '/')
                *p = ':';
        domain->name = name;
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    } else if (fwnode) {
        // Only reported: creation goes on, and the fallback below supplies a name.
        pr_err("Invalid fwnode type for irqdomain\n");
    }
    if (!domain->name) {
        domain->name = kasprintf(GFP_KERNEL, "unknown-%d", ++unknown_domains);
        if (!domain->name) {
            kfree(domain);
            return nullptr;
        }
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    }
    domain->fwnode = fwnode;
    INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
    mutex_init(&domain->revmap_mutex);
    domain->ops = ops;
    domain->host_data = host_data;
    domain->hwirq_max = hwirq_max;
    domain->revmap_size = size;
    // The alloc callback is what marks a domain as hierarchical, whether or not it has a parent.
    if (ops->alloc)
        domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
    return domain;
}

// Makes the domain visible to lookups, so its fields must be complete by now.
static void __irq_domain_publish(irq_domain *domain)
{
    mutex_lock(&irq_domain_mutex);
    list_add(&domain->link, &irq_domain_list);
    mutex_unlock(&irq_domain_mutex);
    pr_debug("Added domain %s\n", domain->name);
}

irq_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_max, int direct_max,
                             const irq_domain_ops *ops, void *host_data)
{
    // Direct mapping is not supported, so a nonzero limit is refused.
    if (WARN_ON(direct_max))
        return nullptr;
    irq_domain *domain = __irq_domain_create(fwnode, size, hwirq_max, ops, host_data);
    if (domain)
        __irq_domain_publish(domain);
    return domain;
}

irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
                                        fwnode_handle *fwnode, const irq_domain_ops *ops, void *host_data)
{
    // With a size, the linear table covers the whole range and numbers from size up are refused.
    // With 0 there is no table: mappings go to the radix tree and the limit is ~0UL.
    irq_domain *domain = size ? __irq_domain_create(fwnode, size, size, ops, host_data)
                              : __irq_domain_create(fwnode, 0, ~0UL, ops, host_data);
    if (domain) {
        // Set before publishing, so a lookup cannot return a domain that still lacks its parent.
        domain->parent = parent;
        domain->flags |= flags;
        __irq_domain_publish(domain);
    }
    return domain;
}

// With a nonzero first_irq, hardware numbers 0 to size - 1 are mapped at once to the fixed numbers
// from first_irq up. With 0, mappings are left to be made on demand.
irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_ops *ops, void *host_data)
{
    irq_domain *domain = __irq_domain_add(fwnode, size, size, 0, ops, host_data);
    if (!domain)
        return nullptr;
    if (first_irq > 0) {
        // Failure is not fatal: the descriptors may exist already, and the association below then
        // uses them.
        if (irq_alloc_descs(first_irq, first_irq, size, 0) < 0)
            pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
        irq_domain_associate_many(domain, first_irq, 0, size);
    }
    return domain;
}

// Like the simple variant, but hardware numbers may start above 0 and the descriptors must already
// exist, as none are allocated here.
irq_domain *irq_domain_create_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     unsigned long first_hwirq, const irq_domain_ops *ops, void *host_data)
{
    // The table is indexed by hardware number from 0. For first_hwirq 16 and size 8 it has 24
    // slots, of which the first 16 stay empty.
    irq_domain *domain = __irq_domain_add(fwnode, first_hwirq + size, first_hwirq + size, 0, ops, host_data);
    if (domain)
        irq_domain_associate_many(domain, first_irq, first_hwirq, size);
    return domain;
}

// Mappings must be disposed of beforehand: they are not undone here, and the warning covers the
// radix tree alone, not the linear slots.
void irq_domain_remove(irq_domain *domain)
{
    mutex_lock(&irq_domain_mutex);
    WARN_ON(!radix_tree_empty(&domain->revmap_tree));
    list_del(&domain->link);
    if (irq_default_domain == domain)
        irq_default_domain = nullptr;
    mutex_unlock(&irq_domain_mutex);
    if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
        kfree(domain->name);
    kfree(domain);
}

// Changes the token and appends it to the name, so "pic" with token 2 becomes "pic-2". This keeps
// domains that share one firmware node apart by name.
void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token)
{
    if (domain->bus_token == bus_token)
        return;
    mutex_lock(&irq_domain_mutex);
    domain->bus_token = bus_token;
    char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
    // If memory runs out, the old name stays while the new token still applies.
    if (name) {
        if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
            kfree(domain->name);
        domain->name = name;
        domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
    }
    mutex_unlock(&irq_domain_mutex);
}

void irq_set_default_host(irq_domain *domain) { irq_default_domain = domain; }
irq_domain *irq_get_default_host(void) { return irq_default_domain; }

// --- lookup ----------------------------------------------------------------------------

irq_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, irq_domain_bus_token bus_token)
{
    // The first match in the list wins, so the most recently published domain is preferred.
    // Returns null if none fits. The mutex is dropped before returning, so it does not protect the
    // result.
    fwnode_handle *fwnode = fwspec->fwnode;
    irq_domain *h, *found = nullptr;
    mutex_lock(&irq_domain_mutex);
    list_for_each_entry(h, &irq_domain_list, link) {
        int rc;
        // A domain's own select callback decides if the specifier has parameters, then its match
        // callback. Without either, the firmware node must be equal and the token too, unless any
        // token will do.
        if (h->ops->select && fwspec->param_count)
            rc = h->ops->select(h, fwspec, bus_token);
        else if (h->ops->match)
            rc = h->ops->match(h, to_of_node(fwnode), bus_token);
        else
            rc = fwnode != nullptr && h->fwnode == fwnode &&
                 (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
        if (rc) {
            found = h;
            break;
        }
    }
    mutex_unlock(&irq_domain_mutex);
    return found;
}

irq_domain *irq_find_matching_fwnode(fwnode_handle *fwnode, irq_domain_bus_token bus_token)
{
    // A zero param_count makes the search skip the select callbacks.
    irq_fwspec fwspec = {};
    fwspec.fwnode = fwnode;
    return irq_find_matching_fwspec(&fwspec, bus_token);
}

// Prefers the domain for wired interrupts and falls back to any domain of that node.
irq_domain *irq_find_host(device_node *node)
{
    irq_domain *d = irq_find_matching_fwnode(of_fwnode_handle(node), DOMAIN_BUS_WIRED);
    return d ? d : irq_find_matching_fwnode(of_fwnode_handle(node), DOMAIN_BUS_ANY);
}

// Hardware number to descriptor, on the delivery path, so it takes no mutex. Writes *irq only if a
// mapping is found and irq is not null; callers must test the result first.
irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned int *irq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return nullptr;
    irq_data *data;
    rcu_read_lock();
    // The same boundary as in irq_domain_set_mapping(): with a revmap_size of 32, number 31 is in
    // the table and 32 in the tree.
    if (hwirq < domain->revmap_size)
        data = __atomic_load_n(&domain->revmap[hwirq], __ATOMIC_ACQUIRE);
    else
        data = (irq_data *)radix_tree_lookup(&domain->revmap_tree, hwirq);
    irq_desc *desc = nullptr;
    if (data) {
        desc = irq_data_to_desc(data);
        if (irq)
            *irq = data->irq;
    }
    rcu_read_unlock();
    return desc;
}

// Finds the level of a number's chain that belongs to the given domain, starting at the outermost.
// Null if the domain takes no part in that number.
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq)
{
    for (irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data)
        if (d->domain == domain)
            return d;
    return nullptr;
}

// Makes the number reachable for delivery, so the irq_data must be ready. The release store pairs
// with the acquire load in __irq_resolve_mapping().
static void irq_domain_set_mapping(irq_domain *domain, unsigned long hwirq, irq_data *data)
{
    mutex_lock(&domain->revmap_mutex);
    if (hwirq < domain->revmap_size)
        __atomic_store_n(&domain->revmap[hwirq], data, __ATOMIC_RELEASE);
    else if (radix_tree_insert(&domain->revmap_tree, hwirq, data))
        WARN(1, "cannot store hwirq %lu in %s\n", hwirq, domain->name);
    mutex_unlock(&domain->revmap_mutex);
}

static void irq_domain_clear_mapping(irq_domain *domain, unsigned long hwirq)
{
    mutex_lock(&domain->revmap_mutex);
    if (hwirq < domain->revmap_size)
        __atomic_store_n(&domain->revmap[hwirq], nullptr, __ATOMIC_RELEASE);
    else
        radix_tree_delete(&domain->revmap_tree, hwirq);
    mutex_unlock(&domain->revmap_mutex);
}

// --- flat mappings -------------------------------------------------------------------------

static int irq_domain_associate_locked(irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
    // Ties one allocated number to one hardware number. A number that already has a domain is
    // refused, so a mapping has to be disposed of before it can change.
    irq_data *irq_data = irq_get_irq_data(virq);
    if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq, domain->name))
        return -EINVAL;
    if (WARN(!irq_data, "error: virq%i is not allocated", virq))
        return -EINVAL;
    if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
        return -EINVAL;
    // Set before the map callback, which may look these fields up, and rolled back if the callback
    // fails.
    irq_data->hwirq = hwirq;
    irq_data->domain = domain;
    if (domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret) {
            // A refusal with -EPERM stays silent; other errors are logged.
            if (ret != -EPERM)
                pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name, hwirq, virq, ret);
            irq_data->domain = nullptr;
            irq_data->hwirq = 0;
            return ret;
        }
    }
    domain->mapcount++;
    // Published after the map callback has succeeded, so delivery cannot find a line that is half
    // set up.
    irq_domain_set_mapping(domain, hwirq, irq_data);
    // Lifts the block on requesting the line, now that it has hardware behind it.
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

int irq_domain_associate(irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
    mutex_lock(&irq_domain_mutex);
    int ret = irq_domain_associate_locked(domain, virq, hwirq);
    mutex_unlock(&irq_domain_mutex);
    return ret;
}

// Goes on after a failure and returns nothing: one refused number does not stop the rest.
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
    for (int i = 0; i < count; i++)
        irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
                                  const irq_affinity_desc *affinity)
{
    // An explicit number is taken exactly or not at all; there is no second try elsewhere.
    if (virq >= 0)
        return __irq_alloc_descs(virq, virq, cnt, node, nullptr, affinity);
    // Tries to start near the hardware number. With nr_irqs at 512, hwirq 1030 gives a hint of 6.
    // A hint of 0 becomes 1, because 0 means no interrupt to the callers.
    unsigned int hint = hwirq % nr_irqs;
    if (hint == 0)
        hint++;
    virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
    // The space above the hint may be full, so the search is repeated from 1. A hint of 1 has
    // covered that already.
    if (virq <= 0 && hint > 1)
        virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
    return virq;
}

// Returns 0 on failure, not a negative error. The mutex must be held and the caller must have
// checked that no mapping exists.
static unsigned int irq_create_mapping_affinity_locked(irq_domain *domain, unsigned long hwirq,
                                                       const irq_affinity_desc *affinity)
{
    int virq = irq_domain_alloc_descs(-1, 1, hwirq, 0, affinity);
    if (virq <= 0)
        return 0;
    if (irq_domain_associate_locked(domain, virq, hwirq)) {
        irq_free_desc(virq);
        return 0;
    }
    return virq;
}

// Returns the existing number if the hardware number is mapped already, and then ignores affinity.
// 0 means failure.
unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq, const irq_affinity_desc *affinity)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        WARN(1, "%s(, %lx) called with NULL domain\n", __func__, hwirq);
        return 0;
    }
    // Held over both lookup and creation; otherwise two callers could each find nothing and map
    // the same hardware number twice.
    mutex_lock(&irq_domain_mutex);
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq)
        pr_debug("existing mapping on virq %d\n", virq);
    else
        virq = irq_create_mapping_affinity_locked(domain, hwirq, affinity);
    mutex_unlock(&irq_domain_mutex);
    return virq;
}

// --- hierarchy -----------------------------------------------------------------------------------

int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq,
                                  const irq_chip *chip, void *chip_data)
{
    // Fills in just the level that belongs to this domain; the other levels of the chain are left
    // to their own domains.
    irq_data *d = irq_domain_get_irq_data(domain, virq);
    if (!d)
        return -ENOENT;
    d->hwirq = hwirq;
    // A null chip is replaced, because null means an unfilled level to
    // irq_domain_trim_hierarchy().
    d->chip = (irq_chip *)(chip ? chip : &no_irq_chip);
    d->chip_data = chip_data;
    return 0;
}

// The chip data belongs to one level, while the flow handler and its data belong to the number as
// a whole. The outermost domain is therefore the one to call this.
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, const irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name)
{
    irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
    __irq_set_handler(virq, handler, 0, handler_name);
    irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(irq_data *d)
{
    d->hwirq = 0;
    d->chip = &no_irq_chip;
    d->chip_data = nullptr;
}

// Clears this domain's level and then passes the free on to the parent. A domain's free callback
// can use it to take the whole chain down.
void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_data *d = irq_domain_get_irq_data(domain, virq + i);
        if (d)
            irq_domain_reset_irq_data(d);
    }
    irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

// For the outermost domain: it also drops the flow handler and its data, which exist once per
// number.
void irq_domain_free_irqs_top(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_set_handler_data(virq + i, nullptr);
        irq_set_handler(virq + i, nullptr);
    }
    irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

// The chip value of a level that removed itself from the hierarchy.
#define IRQ_CHIP_DISCONNECTED ((irq_chip *)(long)-ENOTCONN)

// Marks this domain's level, and with it everything further in, as not needed for virq. The mark
// is acted on by the trim that follows the alloc callbacks, so it has to be set while those run.
int irq_domain_disconnect_hierarchy(irq_domain *domain, unsigned int virq)
{
    irq_data *d = irq_domain_get_irq_data(domain, virq);
    if (!d)
        return -EINVAL;
    d->chip = IRQ_CHIP_DISCONNECTED;
    return 0;
}

// Error codes are stored in the pointer as the top 4095 address values, so a single comparison
// tells them from real chips.
static bool chip_is_error(const irq_chip *chip) { return (unsigned long)chip >= (unsigned long)-4095; }

// Cuts the unused inner levels off a chain after allocation. In a chain A, B, C with B marked as
// disconnected, A is kept while B and C are freed. The whole chain is checked before it is
// changed.
static int irq_domain_trim_hierarchy(unsigned int virq)
{
    irq_data *tail = nullptr, *irqd, *irq_data = irq_get_irq_data(virq);
    if (!irq_data->chip || chip_is_error(irq_data->chip))
        return -EINVAL;
    for (irqd = irq_data->parent_data; irqd; irq_data = irqd, irqd = irqd->parent_data) {
        // Beyond the mark a level must be empty: a chip there means that a domain set up a level
        // about to be dropped.
        if (irqd->chip && tail)
            return -EINVAL;
        // Before a mark each level needs a chip, so a domain that did not fill in its level makes
        // the allocation fail.
        if (!irqd->chip && !tail)
            return -EINVAL;
        if (chip_is_error(irqd->chip)) {
            if (irqd->chip != IRQ_CHIP_DISCONNECTED)
                return -EINVAL;
            // irq_data trails one step behind irqd, so tail is the last level to keep, not the
            // marked one.
            if (!tail)
                tail = irq_data;
        }
    }
    if (!tail)
        return 0;
    pr_info("IRQ%d: trimming hierarchy from %s\n", virq, tail->parent_data->domain->name);
    irqd = tail;
    tail = tail->parent_data;
    // Detached first, so the kept chain ends cleanly before the rest is freed.
    irqd->parent_data = nullptr;
    while (tail) {
        irqd = tail;
        tail = tail->parent_data;
        kfree(irqd);
    }
    return 0;
}

// Frees the inner levels of each chain. The outermost irq_data is part of the descriptor, so it is
// merely detached from its domain.
static void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_data *d = irq_get_irq_data(virq + i);
        if (!d)
            continue;
        irq_data *tmp = d->parent_data;
        d->parent_data = nullptr;
        d->domain = nullptr;
        while (tmp) {
            d = tmp->parent_data;
            kfree(tmp);
            tmp = d;
        }
    }
}

// Builds one irq_data per ancestor domain for each number, linked through parent_data from the
// outermost domain inwards.
static int irq_domain_alloc_irq_data(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
    for (unsigned int i = 0; i < nr_irqs; i++) {
        irq_data *d = irq_get_irq_data(virq + i);
        d->domain = domain;
        for (irq_domain *parent = domain->parent; parent; parent = parent->parent) {
            irq_data *p = (irq_data *)kzalloc(sizeof(*p), GFP_KERNEL);
            if (!p) {
                // i + 1 includes the number being built, whose chain may be partly linked already.
                irq_domain_free_irq_data(virq, i + 1);
                return -ENOMEM;
            }
            p->irq = d->irq;
            // All levels share one common part, so state bits and affinity are the same whichever
            // level is used.
            p->common = d->common;
            p->domain = parent;
            d->parent_data = p;
            d = p;
        }
    }
    return 0;
}

// Calls this domain's alloc callback and no other. Inner levels are reached when that callback
// calls irq_domain_alloc_irqs_parent() itself.
int irq_domain_alloc_irqs_hierarchy(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
    if (!domain->ops->alloc) {
        pr_debug("domain->ops->alloc() is NULL\n");
        return -ENOSYS;
    }
    return domain->ops->alloc(domain, irq_base, nr_irqs, arg);
}

// Meant for alloc callbacks. At the root it returns -ENOSYS, as there is nothing further in.
int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
    if (!domain->parent)
        return -ENOSYS;
    return irq_domain_alloc_irqs_hierarchy(domain->parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
    irq_domain *parent = domain->parent;
    if (!parent || !parent->ops->free)
        return;
    // Skips numbers without a level for the parent, such as those whose chain was trimmed.
    for (unsigned int i = 0; i < nr_irqs; i++)
        if (irq_domain_get_irq_data(parent, irq_base + i))
            parent->ops->free(parent, irq_base + i, 1);
}

// Enters the number into the reverse map of each level's domain, under that level's own hardware
// number. All levels must be filled in and trimmed before this.
static void irq_domain_insert_irq(int virq)
{
    for (irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
        irq_domain *domain = data->domain;
        domain->mapcount++;
        irq_domain_set_mapping(domain, data->hwirq, data);
        if (!domain->name && data->chip)
            domain->name = data->chip->name;
    }
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

static void irq_domain_remove_irq(int virq)
{
    // Order matters: new requests are blocked first, then the handler is removed and running ones
    // are waited for. The reverse maps are cleared after that.
    irq_set_status_flags(virq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(virq, nullptr, nullptr);
    synchronize_irq(virq);
    smp_mb();
    for (irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
        irq_domain *domain = data->domain;
        domain->mapcount--;
        irq_domain_clear_mapping(domain, data->hwirq);
    }
}

// Returns the first number or a negative error, with irq_domain_mutex held. The steps are
// descriptors, chains, callbacks, trimming and last the reverse maps.
static int irq_domain_alloc_irqs_locked(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
                                        bool realloc, const irq_affinity_desc *affinity)
{
    int virq, ret;
    // With realloc the caller has reserved the descriptors already, as irq_reserve_ipi() does.
    if (realloc && irq_base >= 0) {
        virq = irq_base;
    } else {
        virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
        if (virq < 0) {
            pr_debug("cannot allocate IRQ(base %d, count %d)\n", irq_base, nr_irqs);
            return virq;
        }
    }
    if (irq_domain_alloc_irq_data(domain, virq, nr_irqs)) {
        pr_debug("cannot allocate memory for IRQ%d\n", virq);
        ret = -ENOMEM;
        goto out_free_desc;
    }
    ret = irq_domain_alloc_irqs_hierarchy(domain, virq, nr_irqs, arg);
    if (ret < 0)
        goto out_free_irq_data;
    // All numbers are validated before the first is inserted, so the error path has no reverse map
    // entries to undo.
    for (unsigned int i = 0; i < nr_irqs; i++) {
        ret = irq_domain_trim_hierarchy(virq + i);
        if (ret)
            goto out_free_irq_data;
    }
    for (unsigned int i = 0; i < nr_irqs; i++)
        irq_domain_insert_irq(virq + i);
    return virq;

out_free_irq_data:
    irq_domain_free_irq_data(virq, nr_irqs);
out_free_desc:
    irq_free_descs(virq, nr_irqs);
    return ret;
}

// Locking wrapper that also fills in the default domain. arg is handed unread to the alloc
// callback, so its type is a matter between caller and domain.
int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
                            bool realloc, const irq_affinity_desc *affinity)
{
    if (!domain)
        domain = irq_default_domain;
    if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
        return -EINVAL;
    mutex_lock(&irq_domain_mutex);
    int ret = irq_domain_alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
    mutex_unlock(&irq_domain_mutex);
    return ret;
}

// Undoes a hierarchical allocation. The domain is taken from the first number and used for the
// whole range, so the numbers must all come from that domain.
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
    irq_data *data = irq_get_irq_data(virq);
    if (WARN(!data || !data->domain || !data->domain->ops->free, "NULL pointer, cannot free irq\n"))
        return;
    irq_domain *domain = data->domain;
    mutex_lock(&irq_domain_mutex);
    // All numbers are silenced and unmapped before any hardware resource is given back.
    for (unsigned int i = 0; i < nr_irqs; i++)
        irq_domain_remove_irq(virq + i);
    // one call per virq; each level passes the free on to its parent
    for (unsigned int i = 0; i < nr_irqs; i++)
        domain->ops->free(domain, virq + i, 1);
    mutex_unlock(&irq_domain_mutex);
    // Comes after the free callbacks, since they still look up their level through the chain.
    irq_domain_free_irq_data(virq, nr_irqs);
    irq_free_descs(virq, nr_irqs);
}

// Counterpart of the mapping functions for both kinds of domain. Number 0 and unallocated numbers
// are ignored.
void irq_dispose_mapping(unsigned int virq)
{
    irq_data *irq_data = virq ? irq_get_irq_data(virq) : nullptr;
    if (!irq_data)
        return;
    irq_domain *domain = irq_data->domain;
    if (WARN_ON(domain == nullptr))
        return;
    // The hierarchical path takes irq_domain_mutex itself, so it has to branch off before the lock
    // below.
    if (irq_domain_is_hierarchy(domain)) {
        irq_domain_free_irqs(virq, 1);
        return;
    }
    if (WARN(irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", virq))
        return;
    mutex_lock(&irq_domain_mutex);
    // Saved now because the field is cleared before the reverse map entry, which is found by this
    // value.
    unsigned long hwirq = irq_data->hwirq;
    irq_set_status_flags(virq, IRQ_NOREQUEST);
    irq_set_chip_and_handler(virq, nullptr, nullptr);
    // Waits for handlers still running, so the unmap callback does not take the hardware away
    // beneath them.
    synchronize_irq(virq);
    if (domain->ops->unmap)
        domain->ops->unmap(domain, virq);
    smp_mb();
    irq_data->domain = nullptr;
    irq_data->hwirq = 0;
    domain->mapcount--;
    irq_domain_clear_mapping(domain, hwirq);
    mutex_unlock(&irq_domain_mutex);
    // The descriptor goes last, once no reverse map entry leads to it.
    irq_free_desc(virq);
}

// --- activation ------------------------------------------------------------------------------------

static void __irq_domain_deactivate_irq(irq_data *d)
{
    // Works from the outermost level inwards, the reverse of activation. A null or unassociated
    // level ends the recursion.
    if (d && d->domain) {
        if (d->domain->ops->deactivate)
            d->domain->ops->deactivate(d->domain, d);
        if (d->parent_data)
            __irq_domain_deactivate_irq(d->parent_data);
    }
}

// Activates the parent first, so each level can rely on the ones further in. The first error stops
// the rest and is returned.
static int __irq_domain_activate_irq(irq_data *d, bool reserve)
{
    int ret = 0;
    if (d && d->domain) {
        if (d->parent_data)
            ret = __irq_domain_activate_irq(d->parent_data, reserve);
        if (!ret && d->domain->ops->activate) {
            ret = d->domain->ops->activate(d->domain, d, reserve);
            // This level failed after its parents succeeded, so those are taken back. For a
            // failure further in, the deeper call has already done that.
            if (ret && d->parent_data)
                __irq_domain_deactivate_irq(d->parent_data);
        }
    }
    return ret;
}

// Repeated calls are harmless: the activated bit makes them return 0 at once. It is set only on
// success, so a failed activation can be tried again.
int irq_domain_activate_irq(irq_data *d, bool reserve)
{
    if (irqd_is_activated(d))
        return 0;
    int ret = __irq_domain_activate_irq(d, reserve);
    if (!ret)
        irqd_set(d, IDS_ACTIVATED);
    return ret;
}

void irq_domain_deactivate_irq(irq_data *d)
{
    if (irqd_is_activated(d)) {
        __irq_domain_deactivate_irq(d);
        irqd_clear(d, IDS_ACTIVATED);
    }
}

// --- specifiers --------------------------------------------------------------------------------------

static int irq_domain_translate(irq_domain *d, irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type)
{
    // Prefers the general callback, then the device tree one. With neither, the first parameter is
    // the hardware number and *type keeps the caller's value.
    if (d->ops->translate)
        return d->ops->translate(d, fwspec, hwirq, type);
    if (d->ops->xlate)
        return d->ops->xlate(d, to_of_node(fwspec->fwnode), fwspec->param, fwspec->param_count, hwirq, type);
    *hwirq = fwspec->param[0];
    return 0;
}

// Specifier to system number, mapping it if needed. Returns 0 if no domain matches, translation
// fails, the trigger conflicts or the allocation fails.
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec)
{
    irq_domain *domain;
    if (fwspec->fwnode) {
        // Wired domains first, then any, as in irq_find_host().
        domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
        if (!domain)
            domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
    } else {
        domain = irq_default_domain;
    }
    if (!domain) {
        device_node *np = to_of_node(fwspec->fwnode);
        if (np)
            pr_warn("no irq domain found for %pOF !\n", np);
        else
            pr_warn("no irq domain found for <no-node> !\n");
        return 0;
    }
    unsigned long hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    if (irq_domain_translate(domain, fwspec, &hwirq, &type))
        return 0;
    // Extra bits would spill into other state flags when the type is stored below, so they are
    // dropped with a warning.
    if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
        type &= IRQ_TYPE_SENSE_MASK;

    // Covers the lookup, the trigger check and the creation as one step, which is why the _locked
    // variants are called below.
    mutex_lock(&irq_domain_mutex);
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq) {
        // The line is mapped already. A request without a type, or with the same type, shares it
        // unchanged.
        if (type == IRQ_TYPE_NONE || type == irq_get_trigger_type(virq))
            goto out;
        // The first user named no trigger, so this request may still set one. It is recorded in
        // the state bits here; the chip is not programmed.
        if (irq_get_trigger_type(virq) == IRQ_TYPE_NONE) {
            irq_data *irq_data = irq_get_irq_data(virq);
            if (!irq_data) {
                virq = 0;
                goto out;
            }
            irqd_clear(irq_data, IDS_TRIGGER_MASK);
            irqd_set(irq_data, type | IDS_TRIGGER_SET);
            goto out;
        }
        // Two users want different triggers on one line. The existing mapping stays and this
        // request gets 0.
        pr_warn("type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, domain->name);
        virq = 0;
        goto out;
    }
    if (irq_domain_is_hierarchy(domain)) {
        // The specifier itself goes to the alloc callback. An error or a 0 becomes 0, the failure
        // value of this function.
        int ret = irq_domain_alloc_irqs_locked(domain, -1, 1, -1, fwspec, false, nullptr);
        virq = ret <= 0 ? 0 : ret;
    } else {
        virq = irq_create_mapping_affinity_locked(domain, hwirq, nullptr);
    }
    if (virq) {
        irq_data *irq_data = irq_get_irq_data(virq);
        if (WARN_ON(!irq_data)) {
            virq = 0;
            goto out;
        }
        // Old trigger bits are cleared first, since or-ing the new type over them would mix the
        // two.
        irqd_clear(irq_data, IDS_TRIGGER_MASK);
        irqd_set(irq_data, type | IDS_TRIGGER_SET);
    }
out:
    mutex_unlock(&irq_domain_mutex);
    return virq;
}

// Repackages a device tree reference as a generic specifier, so both kinds of caller share one
// mapping path.
unsigned int irq_create_of_mapping(phandle_args *irq_data)
{
    irq_fwspec fwspec = {};
    fwspec.fwnode = of_fwnode_handle(irq_data->np);
    fwspec.param_count = irq_data->args_count;
    for (int i = 0; i < irq_data->args_count; i++)
        fwspec.param[i] = irq_data->args[i];
    return irq_create_fwspec_mapping(&fwspec);
}

// Specifier of hardware number and trigger: cells 33 and 4 give hwirq 33 and type 4, cut to the
// sense bits. Cells past the second are ignored.
int irq_domain_translate_twocell(irq_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type)
{
    if (WARN_ON(fwspec->param_count < 2))
        return -EINVAL;
    *out_hwirq = fwspec->param[0];
    *out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

// The device tree form of the function above. The cells are wrapped in a specifier so that the
// decoding exists once.
int irq_domain_xlate_twocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    irq_fwspec fwspec = {};
    fwspec.fwnode = of_fwnode_handle(ctrlr);
    fwspec.param_count = intsize;
    // Copies no more than the specifier can hold, whatever intsize says.
    for (unsigned int i = 0; i < intsize && i < IRQ_DOMAIN_IRQ_SPEC_PARAMS; i++)
        fwspec.param[i] = intspec[i];
    return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

// For controllers whose specifiers carry no trigger. IRQ_TYPE_NONE leaves a trigger that is
// already set unchanged.
int irq_domain_xlate_onecell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

// Accepts both forms: the trigger is read when a second cell is present, otherwise it is
// IRQ_TYPE_NONE.
int irq_domain_xlate_onetwocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    return 0;
}
