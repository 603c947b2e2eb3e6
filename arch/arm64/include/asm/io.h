#pragma once
// Device memory accessors of the processor. The __raw_* forms are single accesses of exactly
// the given width with no ordering beyond what the device memory type
// gives; the ordered forms built on them are in <ovrel/io.h>.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/pgtable.h>

static __always_inline void __raw_writeb(u8 val, volatile void __iomem *addr)
{
    __asm__ __volatile__("strb %w0, [%1]" : : "rZ"(val), "r"(addr));
}
static __always_inline void __raw_writew(u16 val, volatile void __iomem *addr)
{
    __asm__ __volatile__("strh %w0, [%1]" : : "rZ"(val), "r"(addr));
}
static __always_inline void __raw_writel(u32 val, volatile void __iomem *addr)
{
    __asm__ __volatile__("str %w0, [%1]" : : "rZ"(val), "r"(addr));
}
static __always_inline void __raw_writeq(u64 val, volatile void __iomem *addr)
{
    __asm__ __volatile__("str %x0, [%1]" : : "rZ"(val), "r"(addr));
}
static __always_inline u8 __raw_readb(const volatile void __iomem *addr)
{
    u8 val;
    __asm__ __volatile__("ldrb %w0, [%1]" : "=r"(val) : "r"(addr));
    return val;
}
static __always_inline u16 __raw_readw(const volatile void __iomem *addr)
{
    u16 val;
    __asm__ __volatile__("ldrh %w0, [%1]" : "=r"(val) : "r"(addr));
    return val;
}
static __always_inline u32 __raw_readl(const volatile void __iomem *addr)
{
    u32 val;
    __asm__ __volatile__("ldr %w0, [%1]" : "=r"(val) : "r"(addr));
    return val;
}
static __always_inline u64 __raw_readq(const volatile void __iomem *addr)
{
    u64 val;
    __asm__ __volatile__("ldr %0, [%1]" : "=r"(val) : "r"(addr));
    return val;
}

// A device read must complete before later normal-memory reads (a DMA
// buffer the device just announced); a device write must not overtake
// earlier normal-memory writes (the buffer it announces).
#define __io_ar() dmb(oshld)
#define __io_bw() dmb(oshst)

// The 16 MiB logical I/O-port window, in the kernel's fixed layout just past
// the memory map: port p is reached at io_port_window + p once a host
// bridge has mapped its ports there.
#define PCI_IO_START (VMEMMAP_END + 0x800000UL)
#define PCI_IO_SIZE 0x1000000UL
#define io_port_window ((u8 __iomem *)PCI_IO_START)

// The I/O remapper (memory management): map `size` bytes of physical
// device memory with the given page protection; null on failure.
[[nodiscard]] void __iomem *ioremap_prot(phys_addr_t phys, size_t size, unsigned long prot);
void iounmap(volatile void __iomem *addr);

// Protections of the mapping kinds.
#define PROT_DEVICE_nGnRnE \
    ((_PROT_DEVICE_nGnRE & ~PTE_ATTRINDX_MASK) | PTE_ATTRINDX(MT_DEVICE_nGnRnE) | PTE_MAYBE_NG)
#define PROT_NORMAL_NC \
    ((_PAGE_KERNEL & ~PTE_ATTRINDX_MASK) | PTE_ATTRINDX(MT_NORMAL_NC) | PTE_MAYBE_NG)
