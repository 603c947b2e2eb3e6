// Host service: coherent DMA memory (see host/dma.h).
#include <ovrel/dma-mapping.h>
#include <ovrel/bug.h>
#include <host/dma.h>
#include <map>
#include <mutex>
#include <stdlib.h>

namespace {
std::mutex dma_lock;
struct dma_region {
    dma_addr_t bus;
    size_t size;
};
std::map<void *, dma_region> regions;
dma_addr_t next_bus = 0x40000000;
// Allocations still allowed before failures begin: a negative value never fails, and 2 lets two
// requests through, then refuses the rest until it is set again.
long fail_countdown = -1;
unsigned long last_attrs;
} // namespace

long host_dma_live()
{
    std::lock_guard<std::mutex> g(dma_lock);
    return (long)regions.size();
}
void host_dma_fail_after(long n) { fail_countdown = n; }
unsigned long host_dma_last_attrs() { return last_attrs; }

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    std::lock_guard<std::mutex> g(dma_lock);
    last_attrs = attrs;
    if (fail_countdown == 0)
        return nullptr;
    if (fail_countdown > 0)
        fail_countdown--;
    // aligned_alloc wants a multiple of the alignment, so 5000 bytes become 8192.
    size_t rounded = (size + 4095) & ~(size_t)4095;
    void *p = aligned_alloc(4096, rounded);
    if (!p)
        return nullptr;
    memset(p, 0x5a, rounded); // coherent memory is not zeroed here
    regions[p] = {next_bus, size};
    *dma_handle = next_bus;
    // With 5000 bytes at 0x40000000, the next region starts at 0x40003000.
    next_bus += rounded + 4096; // a gap, so no region follows another directly
    return p;
}

void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
    std::lock_guard<std::mutex> g(dma_lock);
    auto it = regions.find(cpu_addr);
    // A free must repeat the address, bus handle and originally requested size, not the rounded
    // one; a mismatch or a second free stops the program here.
    BUG_ON(it == regions.end() || it->second.bus != dma_handle || it->second.size != size);
    regions.erase(it);
    free(cpu_addr);
}
