// Mapping PCI BARs and the I/O-port window. Arm has no port instructions:
// a port BAR is reached through the fixed window the logical port space
// maps host bridges into, so "mapping" a port is address arithmetic and
// unmapping it does nothing.
#include <ovrel/io.h>
#include <ovrel/pci.h>

void __iomem *ioport_map(unsigned long port, unsigned int nr)
{
    if (port > MMIO_UPPER_LIMIT)
        return nullptr;
    return (void __iomem *)(io_port_window + (port & IO_SPACE_LIMIT));
}

void ioport_unmap(void __iomem *addr) {}

bool iomem_is_ioport(const void __iomem *addr)
{
    unsigned long a = (unsigned long)addr, base = (unsigned long)io_port_window;

    return a >= base && a - base < IO_SPACE_LIMIT;
}

static void __iomem *iomap_bar(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen,
                               bool wc)
{
    resource_size_t start = pci_resource_start(dev, bar);
    resource_size_t len = pci_resource_len(dev, bar);
    unsigned long flags = pci_resource_flags(dev, bar);

    if (!len || !start || offset >= len)
        return nullptr;
    len -= offset;
    start += offset;
    if (maxlen && len > maxlen)
        len = maxlen;
    if (flags & IORESOURCE_IO)
        return wc ? nullptr : ioport_map(start, len);
    if (flags & IORESOURCE_MEM)
        return wc ? ioremap_wc(start, len) : ioremap(start, len);
    return nullptr;
}

void __iomem *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
    return iomap_bar(dev, bar, offset, maxlen, false);
}

void __iomem *pci_iomap_wc_range(pci_dev *dev, int bar, unsigned long offset,
                                 unsigned long maxlen)
{
    return iomap_bar(dev, bar, offset, maxlen, true);
}

void __iomem *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen)
{
    return pci_iomap_range(dev, bar, 0, maxlen);
}

void __iomem *pci_iomap_wc(pci_dev *dev, int bar, unsigned long maxlen)
{
    return pci_iomap_wc_range(dev, bar, 0, maxlen);
}

void pci_iounmap(pci_dev *dev, void __iomem *addr)
{
    if (iomem_is_ioport(addr))
        ioport_unmap(addr);
    else
        iounmap(addr);
}
