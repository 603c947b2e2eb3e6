#pragma once
// PCI functions as the library's mapping helpers see them.
#include <ovrel/types.h>
#include <ovrel/ioport.h>

struct pci_dev;

#define PCI_STD_NUM_BARS 6       // standard BARs 0-5
#define PCI_NUM_RESOURCES 17     // BARs, ROM, bridge windows and the rest

// FIXME: pci_dev and its resource table belong to the PCI core, which does
// not exist yet; the mapping helpers reach resource n of a function here.
resource *pci_resource_n(pci_dev *dev, int n);
static inline resource_size_t pci_resource_start(pci_dev *dev, int bar)
{
    return pci_resource_n(dev, bar)->start;
}
static inline resource_size_t pci_resource_len(pci_dev *dev, int bar)
{
    const resource *r = pci_resource_n(dev, bar);
    return r->end ? resource_size(r) : 0;
}
static inline unsigned long pci_resource_flags(pci_dev *dev, int bar)
{
    return pci_resource_n(dev, bar)->flags;
}

// Region claims (the PCI core): 0 or -EBUSY.
[[nodiscard]] int pci_request_region(pci_dev *dev, int bar, const char *name);
void pci_release_region(pci_dev *dev, int bar);
[[nodiscard]] int pci_request_selected_regions(pci_dev *dev, int mask, const char *name);
void pci_release_selected_regions(pci_dev *dev, int mask);

// Mapping BARs: memory BARs through the I/O remapper, port BARs through the
// port window. maxlen 0 maps the whole BAR (from offset on).
void __iomem *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void __iomem *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen);
void __iomem *pci_iomap_wc_range(pci_dev *dev, int bar, unsigned long offset,
                                 unsigned long maxlen);
void __iomem *pci_iomap_wc(pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev *dev, void __iomem *addr);
