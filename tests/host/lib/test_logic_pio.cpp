// The logical port space: range registration and placement, translations
// in both directions and the port accessors (MMIO through a buffer standing
// in for the port window, indirect hosts through recording accessors).
#include <ovrel/logic_pio.h>
#include <host/support.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Gives each small number its own non-null handle address, 16 bytes apart, so node(2) is 0x1020.
// No object lives there; the handles only serve as owner identities and must not be dereferenced.
fwnode_handle *node(uintptr_t n) { return reinterpret_cast<fwnode_handle *>(0x1000 + n * 16); }

// One accessor invocation. A lowercase op is a single access and an uppercase one a string access;
// value stays 0 except for single writes.
struct Call {
    char op;
    unsigned long port;
    u32 value;
    size_t size;
    unsigned int count;
};
// Shared by the four recording accessors and emptied in SetUp, so a test sees just its own
// accesses.
std::vector<Call> calls;
// A marker address that each accessor compares with its data argument, to prove that the range's
// accessor_data is handed through.
void *const kData = (void *)0x5a5a;

// Answers the full 32-bit pattern whatever the size, so narrowing is left to the caller: a
// one-byte read must come out as 0x78.
u32 rec_read_one(void *data, unsigned long port, size_t size)
{
    EXPECT_EQ(data, kData);
    calls.push_back({ 'r', port, 0, size, 1 });
    return 0x12345678;
}
void rec_write_one(void *data, unsigned long port, u32 value, size_t size)
{
    EXPECT_EQ(data, kData);
    calls.push_back({ 'w', port, value, size, 1 });
}
void rec_read_many(void *data, unsigned long port, void *buffer, size_t size, unsigned int count)
{
    EXPECT_EQ(data, kData);
    // Fills exactly size * count bytes, so a caller's last byte shows whether the whole length was
    // passed on: 4 items of 2 bytes reach buf[7].
    memset(buffer, 0x42, size * count);
    calls.push_back({ 'R', port, 0, size, count });
}
void rec_write_many(void *data, unsigned long port, const void *, size_t size, unsigned int count)
{
    EXPECT_EQ(data, kData);
    calls.push_back({ 'W', port, 0, size, count });
}
const logic_pio_accessor_ops rec_ops = { rec_read_one, rec_write_one, rec_read_many,
                                         rec_write_many };

// Owns the registered ranges and the buffer behind the port window. Tests create ranges with
// make() and register them through reg() or add(), which leave the cleanup to TearDown.
class LogicPio : public ::testing::Test {
protected:
    std::vector<logic_pio_range *> registered;
    std::vector<u8> window;

    void SetUp() override
    {
        window.assign(PCI_IO_SIZE, 0);
        // The global keeps a raw pointer into the vector, so window must not be resized while a
        // test runs.
        host_io_port_window = window.data();
        calls.clear();
        // The text is thrown away so that a later log check cannot match a message from before the
        // test.
        host_log_take();
    }
    void TearDown() override
    {
        // Unregister comes before delete because the registry works on the caller's own object, as
        // the lookup by fwnode returning the same pointer shows.
        for (auto *r : registered) {
            logic_pio_unregister_range(r);
            delete r;
        }
        host_io_port_window = nullptr;
    }
    // Builds an unregistered range that the caller owns until it is passed to reg(). Only the
    // indirect kind gets accessors; a test that needs a broken range alters the fields afterwards.
    logic_pio_range *make(int owner, unsigned long kind, resource_size_t host,
                          resource_size_t length)
    {
        auto *r = new logic_pio_range{};
        r->owner_fwnode = node(owner);
        r->kind = kind;
        r->host_start = host;
        r->length = length;
        r->accessor_data = kData;
        r->accessor_ops = kind == LOGIC_PIO_INDIRECT ? &rec_ops : nullptr;
        return r;
    }
    // Registers and keeps the range when that succeeds.
    int reg(logic_pio_range *r)
    {
        // Takes ownership either way: a refused range is deleted here, so the caller must not
        // touch it after a non-zero result.
        int ret = logic_pio_register_range(r);
        if (ret == 0)
            registered.push_back(r);
        else
            delete r;
        return ret;
    }
    logic_pio_range *add(int owner, unsigned long kind, resource_size_t host,
                         resource_size_t length)
    {
        auto *r = make(owner, kind, host, length);
        EXPECT_EQ(reg(r), 0);
        return r;
    }
};

} // namespace

// Each case spoils one property: no range, no owner, zero length, an indirect host without
// accessors, and a kind that is neither MMIO nor indirect.
TEST_F(LogicPio, RegistrationRefusesInvalidRanges)
{
    EXPECT_EQ(logic_pio_register_range(nullptr), -EINVAL);
    auto *r = make(1, LOGIC_PIO_CPU_MMIO, 0x1000, 0x100);
    r->owner_fwnode = nullptr;
    EXPECT_EQ(reg(r), -EINVAL);
    EXPECT_EQ(reg(make(1, LOGIC_PIO_CPU_MMIO, 0x1000, 0)), -EINVAL);
    r = make(1, LOGIC_PIO_INDIRECT, 0x1000, 0x100);
    r->accessor_ops = nullptr;
    EXPECT_EQ(reg(r), -EINVAL);
    EXPECT_EQ(reg(make(1, 7, 0x1000, 0x100)), -EINVAL);
    EXPECT_TRUE(registered.empty());
}

TEST_F(LogicPio, MmioRangesArePlacedInOrderAndMayNotTouch)
{
    auto *a = add(1, LOGIC_PIO_CPU_MMIO, 0x40000000, 0x10000);
    EXPECT_EQ(a->port_start, 0u);

    // Same owner again, whatever the range.
    EXPECT_EQ(reg(make(1, LOGIC_PIO_CPU_MMIO, 0x50000000, 0x1000)), -EEXIST);
    // Overlapping, and ending exactly where the first begins: refused.
    EXPECT_EQ(reg(make(2, LOGIC_PIO_CPU_MMIO, 0x40008000, 0x10000)), -EFAULT);
    // 0x3fff0000 + 0x10000 is 0x40000000, the first range's start, so the two share no address and
    // are still refused.
    EXPECT_EQ(reg(make(2, LOGIC_PIO_CPU_MMIO, 0x3fff0000, 0x10000)), -EFAULT);
    // Starting exactly where the first ends: accepted, placed after it.
    auto *b = add(2, LOGIC_PIO_CPU_MMIO, 0x40010000, 0x1000);
    EXPECT_EQ(b->port_start, 0x10000u);

    EXPECT_EQ(find_io_range_by_fwnode(node(2)), b);
    EXPECT_EQ(find_io_range_by_fwnode(node(9)), nullptr);

    EXPECT_EQ(logic_pio_trans_cpuaddr(0x40000000), 0u);
    EXPECT_EQ(logic_pio_trans_cpuaddr(0x4000ffff), 0xffffu);
    // The offset into the host range is added to the port start: 0x40010010 - 0x40010000 + 0x10000
    // = 0x10010. The next check runs the same sum backwards.
    EXPECT_EQ(logic_pio_trans_cpuaddr(0x40010010), 0x10010u);
    EXPECT_EQ(logic_pio_to_hwaddr(0x10010), 0x40010010u);
    EXPECT_EQ(logic_pio_to_hwaddr(0x20), 0x40000020u);
    host_log_take();

    // One past the second range, whose last address is 0x40010fff.
    EXPECT_EQ(logic_pio_trans_cpuaddr(0x40011000), ~0UL);
    EXPECT_NE(host_log_take().find("LOGIC PIO: addr 0x0000000040011000 not registered in io_range_list"),
              std::string::npos);
    // One past the second range's last port, 0x10fff.
    EXPECT_EQ(logic_pio_to_hwaddr(0x11000), (resource_size_t)~0UL);
    EXPECT_NE(host_log_take().find("LOGIC PIO: PIO entry token 0x11000 invalid"), std::string::npos);

    // After removal the ports and the owner are free again.
    logic_pio_unregister_range(b);
    // b was registered last, so this drops exactly its entry and TearDown does not unregister and
    // delete it a second time.
    registered.pop_back();
    delete b;
    EXPECT_EQ(logic_pio_to_hwaddr(0x10010), (resource_size_t)~0UL);
    auto *c = add(2, LOGIC_PIO_CPU_MMIO, 0x40010000, 0x1000);
    EXPECT_EQ(c->port_start, 0x10000u);
}

TEST_F(LogicPio, OversizedMmioRangeShrinksTo64KOrIsRefused)
{
    add(1, LOGIC_PIO_CPU_MMIO, 0x10000000, 0x100000);
    host_warnings();
    auto *big = add(2, LOGIC_PIO_CPU_MMIO, 0x20000000, 0xff0000);
    // Registration writes the reduced length back into the caller's range, so the owner has to
    // read it again afterwards.
    EXPECT_EQ(big->length, 0x10000u);
    EXPECT_EQ(big->port_start, 0x100000u);
    EXPECT_NE(host_log_take().find("LOGIC PIO: Requested IO range too big, new size set to 64K"),
              std::string::npos);

    // Fill the window up to 64 KiB short of the MMIO limit plus a little,
    // so that not even 64 KiB fits any more.
    add(3, LOGIC_PIO_CPU_MMIO, 0x30000000, MMIO_UPPER_LIMIT - 0x110000 - 0x8000);
    // The ranges so far leave 0x8000 ports below the limit, less than the 0x10000 fallback size,
    // so shrinking cannot help here.
    EXPECT_EQ(reg(make(4, LOGIC_PIO_CPU_MMIO, 0x40000000, 0x100000)), -E2BIG);
    // A range that still fits exactly is accepted.
    auto *last = add(5, LOGIC_PIO_CPU_MMIO, 0x50000000, 0x8000);
    EXPECT_EQ(last->port_start + last->length - 1, MMIO_UPPER_LIMIT - 1);
}

TEST_F(LogicPio, IndirectRangesFillTheTopOfThePortSpace)
{
    auto *mmio = add(1, LOGIC_PIO_CPU_MMIO, 0x40000000, 0x10000);
    auto *i1 = add(2, LOGIC_PIO_INDIRECT, 0x0, 0x1000);
    auto *i2 = add(3, LOGIC_PIO_INDIRECT, 0x2000, 0x2000);
    // Indirect ranges are placed from the MMIO limit upwards, whatever MMIO ranges exist, and
    // follow each other without a gap.
    EXPECT_EQ(i1->port_start, MMIO_UPPER_LIMIT);
    EXPECT_EQ(i2->port_start, MMIO_UPPER_LIMIT + 0x1000);
    // 0x3000 more would pass the end of the port space.
    EXPECT_EQ(reg(make(4, LOGIC_PIO_INDIRECT, 0x8000, 0x3000)), -E2BIG);
    (void)mmio;

    // 0x2010 lies 0x10 into the second host range, whose ports begin 0x1000 above the limit, which
    // gives 0x1010.
    EXPECT_EQ(logic_pio_trans_hwaddr(node(3), 0x2010, 0x100), MMIO_UPPER_LIMIT + 0x1010);
    EXPECT_EQ(logic_pio_to_hwaddr(MMIO_UPPER_LIMIT + 0x1010), 0x2010u);
    host_log_take();

    // The size is one more than the range's length of 0x2000.
    EXPECT_EQ(logic_pio_trans_hwaddr(node(3), 0x2010, 0x2001), ~0UL);
    EXPECT_NE(host_log_take().find("cannot fit in IO range size"), std::string::npos);
    // An MMIO owner or an unknown one is not an indirect host.
    EXPECT_EQ(logic_pio_trans_hwaddr(node(1), 0x40000000, 0x10), ~0UL);
    EXPECT_EQ(logic_pio_trans_hwaddr(node(7), 0, 0x10), ~0UL);
    EXPECT_NE(host_log_take().find("LOGIC PIO: IO range not found or invalid"), std::string::npos);
    // The cpu-address translation only looks at MMIO windows.
    EXPECT_EQ(logic_pio_trans_cpuaddr(0x2010), ~0UL);
}

TEST_F(LogicPio, MmioPortsGoThroughTheWindow)
{
    logic_outb(0xab, 0x10);
    logic_outw(0xbeef, 0x20);
    logic_outl(0xdeadbeef, 0x30);
    EXPECT_EQ(window[0x10], 0xab);
    // The low byte of 0xbeef goes to the lower port, so the window holds little-endian data.
    EXPECT_EQ(window[0x20], 0xef);
    EXPECT_EQ(window[0x21], 0xbe);
    EXPECT_EQ(logic_inb(0x10), 0xab);
    EXPECT_EQ(logic_inw(0x20), 0xbeef);
    EXPECT_EQ(logic_inl(0x30), 0xdeadbeefu);
    EXPECT_EQ(logic_inl(MMIO_UPPER_LIMIT - 4), 0u);

    // String forms hit the same port once per item.
    const u16 out[3] = { 1, 2, 3 };
    // The port does not advance between items, so only the last value, 3, remains to be read back.
    logic_outsw(0x40, out, 3);
    EXPECT_EQ(logic_inw(0x40), 3);
    u8 in[5];
    window[0x50] = 0x77;
    logic_insb(0x50, in, 5);
    for (u8 v : in)
        EXPECT_EQ(v, 0x77);
    // One byte of offset plus two 4-byte items make 9; the second item starts at odd + 5.
    alignas(4) u8 odd[9];
    logic_insl(0x30, odd + 1, 2); // unaligned buffers are fine
    u32 v;
    memcpy(&v, odd + 5, 4);
    EXPECT_EQ(v, 0xdeadbeefu);
    EXPECT_TRUE(calls.empty());
}

TEST_F(LogicPio, IndirectPortsGoThroughTheHostAccessors)
{
    auto *r = add(1, LOGIC_PIO_INDIRECT, 0x100, 0x100);
    // An offset of 4 shows that the accessors receive the logical port itself and not the host
    // address, which would be 0x104.
    unsigned long p = r->port_start + 4;
    EXPECT_EQ(logic_inb(p), 0x78);
    EXPECT_EQ(logic_inw(p), 0x5678);
    EXPECT_EQ(logic_inl(p), 0x12345678u);
    logic_outw(0x1234, p);
    u8 buf[8] = {};
    logic_insw(p, buf, 4);
    EXPECT_EQ(buf[7], 0x42);
    logic_outsl(p, buf, 2);
    logic_outsb(p, buf, 3);

    // Each tuple holds op, item size, item count and value, in the order of the calls above.
    const std::vector<std::tuple<char, size_t, unsigned, u32>> want = {
        { 'r', 1, 1, 0 }, { 'r', 2, 1, 0 }, { 'r', 4, 1, 0 }, { 'w', 2, 1, 0x1234 },
        { 'R', 2, 4, 0 }, { 'W', 4, 2, 0 }, { 'W', 1, 3, 0 },
    };
    // Must stop the test on a mismatch, since the loop indexes calls by the length of want.
    ASSERT_EQ(calls.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(calls[i].op, std::get<0>(want[i])) << i;
        EXPECT_EQ(calls[i].port, p) << i;
        EXPECT_EQ(calls[i].size, std::get<1>(want[i])) << i;
        EXPECT_EQ(calls[i].count, std::get<2>(want[i])) << i;
        EXPECT_EQ(calls[i].value, std::get<3>(want[i])) << i;
    }
}

TEST_F(LogicPio, PortsWithoutADeviceReadAllOnes)
{
    // The warning counter is compared as a difference, because earlier tests may already have
    // raised it.
    int before = host_warnings();
    // Indirect window with no owner: all ones and one warning, however often.
    EXPECT_EQ(logic_inb(MMIO_UPPER_LIMIT + 0x10), 0xff);
    EXPECT_EQ(logic_inb(MMIO_UPPER_LIMIT + 0x10), 0xff);
    EXPECT_EQ(host_warnings() - before, 1);
    // Beyond the port space: ignored.
    EXPECT_EQ(logic_inw(IO_SPACE_LIMIT), 0xffff);
    EXPECT_EQ(logic_inl(IO_SPACE_LIMIT + 100), 0xffffffffu);
    logic_outl(1, IO_SPACE_LIMIT);
    EXPECT_TRUE(calls.empty());
}
