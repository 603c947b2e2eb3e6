#pragma once
// The logical I/O-port space: a 16 MiB range of port numbers shared between
// the memory-mapped port windows of host bridges (the lower part, reached
// through io_port_window) and indirect hosts that reach their legacy ports
// through accessor functions (the top 16 KiB).
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/io.h>

struct fwnode_handle;

enum {
    LOGIC_PIO_INDIRECT = 0,    // reached through accessor_ops
    LOGIC_PIO_CPU_MMIO = 1,    // a CPU physical window mapped into io_port_window
};

// Accessors of an indirect host; `size` is the item size (1, 2 or 4).
struct logic_pio_accessor_ops {
    u32 (*read_one)(void *data, unsigned long port, size_t size);
    void (*write_one)(void *data, unsigned long port, u32 value, size_t size);
    void (*read_many)(void *data, unsigned long port, void *buffer, size_t size,
                      unsigned int count);
    void (*write_many)(void *data, unsigned long port, const void *buffer, size_t size,
                       unsigned int count);
};

struct logic_pio_range {
    list_head list;
    fwnode_handle *owner_fwnode;   // key: at most one range per owner
    resource_size_t host_start;    // CPU physical (MMIO) or bus address (indirect)
    resource_size_t port_start;    // first logical port, assigned on registration
    resource_size_t length;
    unsigned long kind;            // LOGIC_PIO_*
    void *accessor_data;
    const logic_pio_accessor_ops *accessor_ops;
};

// The registry; readers walk it under RCU.
extern list_head io_range_list;

// 0, -EINVAL, -EEXIST (owner already has a range), -EFAULT (host range
// overlaps or touches another MMIO range), -E2BIG (no room left).
[[nodiscard]] int logic_pio_register_range(logic_pio_range *new_range);
void logic_pio_unregister_range(logic_pio_range *range);
logic_pio_range *find_io_range_by_fwnode(fwnode_handle *fwnode);
// Translations answer ~0 when nothing matches.
resource_size_t logic_pio_to_hwaddr(unsigned long pio);
unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, resource_size_t hw_addr,
                                     resource_size_t size);
unsigned long logic_pio_trans_cpuaddr(resource_size_t hw_addr);

u8 logic_inb(unsigned long addr);
u16 logic_inw(unsigned long addr);
u32 logic_inl(unsigned long addr);
void logic_outb(u8 value, unsigned long addr);
void logic_outw(u16 value, unsigned long addr);
void logic_outl(u32 value, unsigned long addr);
void logic_insb(unsigned long addr, void *buffer, unsigned int count);
void logic_insw(unsigned long addr, void *buffer, unsigned int count);
void logic_insl(unsigned long addr, void *buffer, unsigned int count);
void logic_outsb(unsigned long addr, const void *buffer, unsigned int count);
void logic_outsw(unsigned long addr, const void *buffer, unsigned int count);
void logic_outsl(unsigned long addr, const void *buffer, unsigned int count);

