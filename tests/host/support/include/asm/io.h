#pragma once
// Host twin of the device memory accessors: "device memory" is plain memory
// here, so portable code that reaches devices can be tested against buffers.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <asm/barrier.h>
#include <asm/memory.h>
#include <asm/pgtable.h>

#define __HOST_RAW_IO(sfx, type)                                                 \
    static inline void __raw_write##sfx(type val, volatile void __iomem *addr)   \
    {                                                                            \
        *(volatile type *)addr = val;                                            \
    }                                                                            \
    static inline type __raw_read##sfx(const volatile void __iomem *addr)        \
    {                                                                            \
        return *(const volatile type *)addr;                                     \
    }
__HOST_RAW_IO(b, u8)
__HOST_RAW_IO(w, u16)
__HOST_RAW_IO(l, u32)
__HOST_RAW_IO(q, u64)
#undef __HOST_RAW_IO

#define __io_ar() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define __io_bw() __atomic_thread_fence(__ATOMIC_RELEASE)

// The I/O-port window is a buffer a test installs (null until then).
#define PCI_IO_SIZE 0x1000000UL
extern u8 *host_io_port_window;
#define io_port_window host_io_port_window

// The host I/O remapper (tests/host/support/host_io.cpp) hands out fake,
// never-dereferenced addresses and records what it was asked.
void __iomem *ioremap_prot(phys_addr_t phys, size_t size, unsigned long prot);
void iounmap(volatile void __iomem *addr);

#define PROT_DEVICE_nGnRnE \
    ((_PROT_DEVICE_nGnRE & ~PTE_ATTRINDX_MASK) | PTE_ATTRINDX(MT_DEVICE_nGnRnE) | PTE_MAYBE_NG)
#define PROT_NORMAL_NC \
    ((_PAGE_KERNEL & ~PTE_ATTRINDX_MASK) | PTE_ATTRINDX(MT_NORMAL_NC) | PTE_MAYBE_NG)
