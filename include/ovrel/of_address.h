#pragma once
// Register windows of device-tree nodes: "reg" addresses translated through
// the "ranges" of every bus level up to CPU physical addresses.
#include <ovrel/of.h>
#include <ovrel/ioport.h>
#include <ovrel/io.h>

// One region of a device's DMA range map; a map ends with a region of size 0.
struct bus_dma_region {
    phys_addr_t cpu_start;
    dma_addr_t dma_start;
    u64 size;
    u64 offset; // cpu_start - dma_start
};

// Returned by every translation that fails.
#define OF_BAD_ADDR ((u64)-1)

// A "ranges"/"dma-ranges" parser over one node.
struct of_pci_range_parser {
    device_node *node;
    const struct of_bus *bus;
    const __be32 *range;
    const __be32 *end;
    int na;  // child address cells
    int ns;  // size cells
    int pna; // parent address cells
    bool dma;
};
using of_range_parser = of_pci_range_parser;

struct of_pci_range {
    u64 bus_addr;
    u64 cpu_addr;
    u64 size;
    u32 flags;
};
using of_range = of_pci_range;

u64 of_translate_address(device_node *np, const __be32 *addr);
u64 of_translate_dma_address(device_node *dev, const __be32 *in_addr);
const __be32 *__of_get_address(device_node *dev, int index, int bar_no, u64 *size, unsigned int *flags);
static inline const __be32 *of_get_address(device_node *dev, int index, u64 *size, unsigned int *flags)
{
    return __of_get_address(dev, index, -1, size, flags);
}
int of_address_to_resource(device_node *node, int index, resource *r);
int of_pci_address_to_resource(device_node *dev, int bar, resource *r);
void __iomem *of_iomap(device_node *node, int index);
void __iomem *of_io_request_and_map(device_node *device, int index, const char *name);
int of_pci_range_parser_init(of_pci_range_parser *parser, device_node *node);
int of_pci_dma_range_parser_init(of_pci_range_parser *parser, device_node *node);
of_pci_range *of_pci_range_parser_one(of_pci_range_parser *parser, of_pci_range *range);
int of_pci_range_to_resource(of_pci_range *range, device_node *np, resource *res);
int of_dma_get_range(device_node *np, const bus_dma_region **map);
bool of_dma_is_coherent(device_node *np);
u64 of_dma_get_max_cpu_address(device_node *np);
device_node *__of_get_dma_parent(const device_node *np);

#define for_each_of_range(parser, range) for (; of_pci_range_parser_one(parser, range);)
