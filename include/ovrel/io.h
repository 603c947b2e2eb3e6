#pragma once
// Device memory access for drivers: ordered and relaxed accessors, mapping
// of device memory, bulk copies to and from device memory, persistent-memory
// copies, and the port window.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/err.h>
#include <ovrel/ioport.h>
#include <asm/io.h>

struct resource;
struct page;
struct device;
struct device_node;

// Relaxed accessors: one access each, in program order with respect to the
// same device, unordered against normal memory.
#define readb_relaxed(c) __raw_readb(c)
#define readw_relaxed(c) __raw_readw(c)
#define readl_relaxed(c) __raw_readl(c)
#define readq_relaxed(c) __raw_readq(c)
#define writeb_relaxed(v, c) __raw_writeb((u8)(v), c)
#define writew_relaxed(v, c) __raw_writew((u16)(v), c)
#define writel_relaxed(v, c) __raw_writel((u32)(v), c)
#define writeq_relaxed(v, c) __raw_writeq((u64)(v), c)

// Ordered accessors: a read completes before later normal-memory reads, a
// write is issued after earlier normal-memory writes.
#define __IO_ORDERED(sfx, type)                                                  \
    static __always_inline type read##sfx(const volatile void __iomem *addr)     \
    {                                                                            \
        type v = __raw_read##sfx(addr);                                          \
        __io_ar();                                                               \
        return v;                                                                \
    }                                                                            \
    static __always_inline void write##sfx(type v, volatile void __iomem *addr)  \
    {                                                                            \
        __io_bw();                                                               \
        __raw_write##sfx(v, addr);                                               \
    }
__IO_ORDERED(b, u8)
__IO_ORDERED(w, u16)
__IO_ORDERED(l, u32)
__IO_ORDERED(q, u64)
#undef __IO_ORDERED

// Mapping device memory. The architecture has no uncached kind distinct
// from device memory, so ioremap_uc fails.
#define ioremap(addr, size) ioremap_prot((addr), (size), PROT_DEVICE_nGnRE)
#define ioremap_np(addr, size) ioremap_prot((addr), (size), PROT_DEVICE_nGnRnE)
#define ioremap_wc(addr, size) ioremap_prot((addr), (size), PROT_NORMAL_NC)
static inline void __iomem *ioremap_uc(phys_addr_t, size_t) { return nullptr; }

// Bulk copies and fill of device memory: byte accesses up to the device
// side's 8-byte alignment, then 64-bit words, then the tail.
void __memcpy_fromio(void *to, const volatile void __iomem *from, size_t count);
void __memcpy_toio(volatile void __iomem *to, const void *from, size_t count);
void __memset_io(volatile void __iomem *dst, int c, size_t count);
#define memcpy_fromio(a, c, l) __memcpy_fromio((a), (c), (l))
#define memcpy_toio(c, a, l) __memcpy_toio((c), (a), (l))
#define memset_io(c, v, l) __memset_io((c), (v), (l))

// Raw word-by-word copies in ascending order; `count` is in words.
void __iowrite32_copy(void __iomem *to, const void *from, size_t count);
void __ioread32_copy(void *to, const void __iomem *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);

// 1 when the first `length` bytes at io_addr equal `signature`.
int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
                    int length);

// Whether /dev/mem may touch the frame.
int devmem_is_allowed(unsigned long pfn);

// Copies that leave the destination cleaned to the point of persistence.
void memcpy_flushcache(void *dst, const void *src, size_t cnt);
void memcpy_page_flushcache(char *to, page *page, size_t offset, size_t len);

// The port window: ports up to IO_SPACE_LIMIT, the MMIO part ending at
// MMIO_UPPER_LIMIT (the rest is kept for indirect hosts).
#define IO_SPACE_LIMIT 0xffffffUL
#define MMIO_UPPER_LIMIT (IO_SPACE_LIMIT - 0x4000UL)
[[nodiscard]] void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);
// Whether addr lies in the port window (the unmap routines leave it alone).
bool iomem_is_ioport(const void __iomem *addr);

// Device-managed mappings, undone when the driver detaches.
#define IOMEM_ERR_PTR(err) ((void __iomem *)ERR_PTR(err))
enum devm_map_kind {
    DEVM_IOREMAP = 0,
    DEVM_IOREMAP_UC = 1,
    DEVM_IOREMAP_WC = 2,
    DEVM_IOREMAP_NP = 3,
};
[[nodiscard]] void __iomem *__devm_ioremap(device *dev, resource_size_t offset,
                                           resource_size_t size, devm_map_kind type);
[[nodiscard]] void __iomem *devm_ioremap(device *dev, resource_size_t offset, resource_size_t size);
[[nodiscard]] void __iomem *devm_ioremap_uc(device *dev, resource_size_t offset,
                                            resource_size_t size);
[[nodiscard]] void __iomem *devm_ioremap_wc(device *dev, resource_size_t offset,
                                            resource_size_t size);
void devm_iounmap(device *dev, void __iomem *addr);
[[nodiscard]] void __iomem *__devm_ioremap_resource(device *dev, const resource *res,
                                                    devm_map_kind type);
[[nodiscard]] void __iomem *devm_ioremap_resource(device *dev, const resource *res);
[[nodiscard]] void __iomem *devm_ioremap_resource_wc(device *dev, const resource *res);
[[nodiscard]] void __iomem *devm_of_iomap(device *dev, device_node *node, int index,
                                          resource_size_t *size);
[[nodiscard]] void __iomem *devm_ioport_map(device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device *dev, void __iomem *addr);
int devm_arch_phys_wc_add(device *dev, unsigned long base, unsigned long size);
int devm_arch_io_reserve_memtype_wc(device *dev, resource_size_t start, resource_size_t size);
