// Mapping PCI BARs: memory BARs through the (recording) host I/O remapper,
// port BARs through the port window.
#include <ovrel/io.h>
#include <ovrel/pci.h>
#include <host/io.h>
#include <gtest/gtest.h>

// The PCI core does not exist; a function here is just its resource table.
struct pci_dev {
    resource res[PCI_NUM_RESOURCES];
};
resource *pci_resource_n(pci_dev *dev, int n) { return &dev->res[n]; }

namespace {

class PciIomap : public ::testing::Test {
protected:
    pci_dev dev{};
    std::vector<u8> window;
    void SetUp() override
    {
        window.assign(PCI_IO_SIZE, 0);
        host_io_port_window = window.data();
        host_ioremap = {};
        dev.res[0] = { 0x10000000, 0x10000fff, "bar0", IORESOURCE_MEM };
        dev.res[1] = { 0x1000, 0x10ff, "bar1", IORESOURCE_IO };
        dev.res[2] = { 0x20000000, 0x2000ffff, "bar2", IORESOURCE_MEM | IORESOURCE_PREFETCH };
        dev.res[3] = { 0, 0, nullptr, IORESOURCE_MEM };                  // unassigned
        dev.res[4] = { 0x30000000, 0x300000ff, "irq?", IORESOURCE_IRQ }; // neither kind
        dev.res[5] = { 0xffc000, 0xffc0ff, "high", IORESOURCE_IO };      // beyond MMIO ports
    }
    void TearDown() override { host_io_port_window = nullptr; }
};

} // namespace

TEST_F(PciIomap, MemoryBarsAreRemappedWithOffsetAndCap)
{
    struct {
        int bar;
        unsigned long offset, maxlen;
        phys_addr_t phys;
        size_t size;
    } cases[] = {
        { 0, 0, 0, 0x10000000, 0x1000 },
        { 0, 0x100, 0, 0x10000100, 0xf00 },
        { 0, 0x100, 0x80, 0x10000100, 0x80 },
        { 0, 0, 0x2000, 0x10000000, 0x1000 },    // a cap above the BAR changes nothing
        { 2, 0xfff, 0, 0x20000fff, 0xf001 },
    };
    for (auto &c : cases) {
        void __iomem *p = pci_iomap_range(&dev, c.bar, c.offset, c.maxlen);
        EXPECT_EQ((unsigned long)p, HOST_IOREMAP_BASE + c.phys) << c.bar << " " << c.offset;
        EXPECT_EQ(host_ioremap.last_size, c.size);
        EXPECT_EQ(host_ioremap.last_prot, (unsigned long)PROT_DEVICE_nGnRE);
    }
    EXPECT_NE(pci_iomap_wc(&dev, 2, 0), nullptr);
    EXPECT_EQ(host_ioremap.last_prot, (unsigned long)PROT_NORMAL_NC);

    void __iomem *p = pci_iomap(&dev, 0, 0);
    pci_iounmap(&dev, p);
    EXPECT_EQ(host_ioremap.unmaps, 1);
    EXPECT_EQ(host_ioremap.last_unmapped, (unsigned long)p);

    host_ioremap.fail = true;
    EXPECT_EQ(pci_iomap(&dev, 0, 0), nullptr);
}

TEST_F(PciIomap, PortBarsUseThePortWindow)
{
    void __iomem *p = pci_iomap_range(&dev, 1, 0x10, 0);
    EXPECT_EQ(p, window.data() + 0x1010);
    EXPECT_TRUE(iomem_is_ioport(p));
    EXPECT_EQ(pci_iomap_wc(&dev, 1, 0), nullptr);    // ports cannot be write-combined
    EXPECT_EQ(pci_iomap(&dev, 5, 0), nullptr);       // port above the MMIO part
    EXPECT_EQ(ioport_map(MMIO_UPPER_LIMIT, 1), window.data() + MMIO_UPPER_LIMIT);
    pci_iounmap(&dev, p);                            // nothing to undo
    EXPECT_EQ(host_ioremap.calls, 0);
    EXPECT_EQ(host_ioremap.unmaps, 0);
}

TEST_F(PciIomap, UnmappableBarsGiveNull)
{
    EXPECT_EQ(pci_iomap_range(&dev, 0, 0x1000, 0), nullptr);   // offset == length
    EXPECT_EQ(pci_iomap_range(&dev, 0, 0x2000, 0), nullptr);
    EXPECT_EQ(pci_iomap(&dev, 3, 0), nullptr);                 // no length
    EXPECT_EQ(pci_iomap(&dev, 4, 0), nullptr);                 // neither memory nor ports
    dev.res[0].start = 0;                                      // zero start
    EXPECT_EQ(pci_iomap(&dev, 0, 0), nullptr);
    EXPECT_EQ(host_ioremap.calls, 0);
}
