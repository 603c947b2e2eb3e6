/*
 * Stands in for the hardware and kernel services that register-map code calls, so that tests can
 * drive it and then look at what it did. The bus callbacks and the register-array callbacks find
 * their recorder through the context pointer, so each map has its own record. The interrupt
 * functions and the seq_file text have no such pointer to go by and share one global each,
 * irq_core and seq_text, whose contents carry over from one test to the next unless cleared.
 * Interrupt numbers are the hardware number plus 100, and code that converts either way must keep
 * to that offset.
 */
#include "regmap_fixture.h"
#include <ovrel/device.h>
#include <ovrel/errno.h>
#include <ovrel/interrupt.h>
#include <ovrel/irq.h>
#include <ovrel/irqdomain.h>
#include <ovrel/property.h>
#include <ovrel/delay.h>
#include <ovrel/seq_file.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <cstdarg>
#include <cstdio>

// The transfer is recorded before the result is returned, so a write made to fail through
// fail_writes still shows up in writes.
static int fake_write(void *ctx, const void *data, size_t count)
{
    fake_bus *b = (fake_bus *)ctx;
    b->writes.emplace_back((const u8 *)data, (const u8 *)data + count);
    return b->fail_writes;
}

// Joins register and value bytes into one record, so a gathered write looks the same as a plain
// one: register 04 with values a4 a5 is stored as 04 a4 a5.
static int fake_gather_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len)
{
    fake_bus *b = (fake_bus *)ctx;
    std::vector<u8> v((const u8 *)reg, (const u8 *)reg + reg_len);
    v.insert(v.end(), (const u8 *)val, (const u8 *)val + val_len);
    b->writes.push_back(v);
    return b->fail_writes;
}

// Fills the buffer by cycling through answer, starting from its first byte on each call: with
// answer {1, 2}, a three-byte read gives 1, 2, 1. An empty answer is tested first because the
// modulo would otherwise divide by zero.
static int fake_read(void *ctx, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size)
{
    fake_bus *b = (fake_bus *)ctx;
    b->reads.emplace_back((const u8 *)reg_buf, (const u8 *)reg_buf + reg_size);
    for (size_t i = 0; i < val_size; i++)
        ((u8 *)val_buf)[i] = b->answer.empty() ? 0 : b->answer[i % b->answer.size()];
    return 0;
}

// The callbacks cast their context to fake_bus, so a map using this bus must be given the fake_bus
// object itself as its context.
fake_bus::fake_bus()
{
    bus.write = fake_write;
    bus.gather_write = fake_gather_write;
    bus.read = fake_read;
}

std::string fake_bus::dump_writes() const
{
    std::string s;
    // Room for a space, two hex digits and the terminating null.
    char b[4];
    for (auto &w : writes) {
        if (!s.empty())
            s += "|";
        for (size_t i = 0; i < w.size(); i++) {
            snprintf(b, sizeof(b), i ? " %02x" : "%02x", w[i]);
            s += b;
        }
    }
    return s;
}

// A register past the array fails before anything is recorded, and *val is left untouched.
int fake_regs_read(void *ctx, unsigned int reg, unsigned int *val)
{
    fake_regs *r = (fake_regs *)ctx;
    if (reg >= 256)
        return -EIO;
    r->reads.push_back(reg);
    *val = r->regs[reg];
    return 0;
}

int fake_regs_write(void *ctx, unsigned int reg, unsigned int val)
{
    fake_regs *r = (fake_regs *)ctx;
    if (reg >= 256)
        return -EIO;
    r->writes.push_back({reg, val});
    r->regs[reg] = val;
    return 0;
}

// ---- services the register-map code calls that host programs lack ----

// debugfs is not part of host programs.
void regmap_debugfs_init(regmap *map) {}
void regmap_debugfs_exit(regmap *map) {}
void regcache_rbtree_debugfs_init(regmap *map) {}

bool fwnode_property_present(const fwnode_handle *fwnode, const char *propname) { return false; }

// Messages of maps without a device.
#define FIXTURE_DEV_MESSAGE(fn)                                 \
    void fn(const device *dev, const char *fmt, ...)            \
    {                                                           \
        char text[512];                                         \
        va_list ap;                                             \
        va_start(ap, fmt);                                      \
        vsnprintf(text, sizeof(text), fmt, ap);                 \
        va_end(ap);                                             \
        printk("%s: %s", dev ? dev_name(dev) : "(none)", text); \
    }
// Text beyond 511 characters is cut off, and a null device is printed as "(none)".
FIXTURE_DEV_MESSAGE(_dev_err)
FIXTURE_DEV_MESSAGE(_dev_warn)
FIXTURE_DEV_MESSAGE(_dev_info)

static std::string seq_text;
// Ignores which seq_file is passed and appends to the shared text; one call adds at most 511
// characters.
void seq_printf(seq_file *m, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    seq_text += text;
}
// Empties the shared text as it returns it, so a call whose result is ignored discards leftovers
// before a fresh capture.
std::string take_seq_text()
{
    std::string s = seq_text;
    seq_text.clear();
    return s;
}

// ---- the fake interrupt core ----
fake_irq_core irq_core;

// Keeps only the threaded handler and its argument, which lets a test run the handler directly. A
// second request replaces the first.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev)
{
    irq_core.thread_fn = thread_fn;
    irq_core.thread_data = dev;
    return 0;
}
const void *free_irq(unsigned int irq, void *dev_id)
{
    irq_core.thread_fn = nullptr;
    return nullptr;
}
// A domain's interrupt number is 100 + the hardware number.
static irq_domain *fake_domain(const irq_domain_ops *ops, void *host_data)
{
    // Zeroed, so fields other than the two set here read as null or 0; irq_domain_remove releases
    // it with the matching free.
    irq_domain *d = (irq_domain *)calloc(1, sizeof(irq_domain));
    d->ops = ops;
    d->host_data = host_data;
    return d;
}
irq_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned long hwirq_max, int direct_max,
                             const irq_domain_ops *ops, void *host_data)
{
    return fake_domain(ops, host_data);
}
irq_domain *irq_domain_create_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
                                     unsigned long first_hwirq, const irq_domain_ops *ops, void *host_data)
{
    return fake_domain(ops, host_data);
}
void irq_domain_remove(irq_domain *domain) { free(domain); }
irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned int *irq)
{
    if (irq)
        *irq = 100 + hwirq;
    // The pointer really refers to the domain, so it may be compared with null but not used as a
    // descriptor.
    return (irq_desc *)domain; // any non-null descriptor: the mapping exists
}
// Runs the domain's map callback on each call, even for a number mapped before, and doesn't look
// at its result.
unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq, const irq_affinity_desc *affinity)
{
    domain->ops->map(domain, 100 + hwirq, hwirq);
    return 100 + hwirq;
}
void irq_dispose_mapping(unsigned int virq) {}
// Undoes the offset, so interrupt 103 is recorded as hardware number 3.
void handle_nested_irq(unsigned int irq) { irq_core.nested.push_back(irq - 100); }
int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    // Stored as passed in, without taking off the 100 as handle_nested_irq does.
    irq_core.wake.push_back({(int)irq, (int)on});
    return 0;
}
int irq_set_chip_data(unsigned int irq, void *data) { return 0; }
int irq_set_chip(unsigned int irq, const irq_chip *chip)
{
    irq_core.chip = chip;
    return 0;
}

// The lookup is made for its side effect: mapping interrupt 0 runs the domain's map callback,
// through which irq_set_chip stores the operations returned here.
const irq_chip *regmap_irq_test_ops(regmap_irq_chip_data *data)
{
    (void)regmap_irq_get_virq(data, 0);
    return irq_core.chip;
}
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set) {}
void irq_set_parent(int irq, int parent_irq) {}
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                      const irq_affinity_desc *affinity)
{
    return irq;
}
int irq_domain_xlate_onetwocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
                                unsigned long *out_hwirq, unsigned int *out_type)
{
    return 0;
}

// Sleeping delays of multi-register writes: waiting is not what is tested.
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state) {}
