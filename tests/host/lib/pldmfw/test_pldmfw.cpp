// PLDM firmware packages: a small builder makes packages with the layout of
// the format; the tests check the flash sequence and the refusals.
#include <ovrel/pldmfw.h>
#include <ovrel/crc32.h>
#include <ovrel/device.h>
#include <ovrel/dynamic_debug.h>
#include <ovrel/errno.h>
#include <host/support.h>

namespace {
// Written as type, value length and value bytes, the two numbers little-endian. The length is
// taken from the vector, so a wrong length for a known type is made by giving a value of that
// size.
struct desc_spec { u16 type; std::vector<u8> value; };
// One device record before serialisation. Records are told apart in the tests by their package
// data, which the driver callback notes as text.
struct record_spec {
    std::vector<u8> bitmap; // bitmap bytes
    std::vector<desc_spec> descs;
    std::vector<u8> package_data;
    // Added to the stored record length while the bytes stay as they are, so the length can
    // disagree with the content.
    int len_adjust = 0;
};
// The adjustment moves the stored image offset and leaves the image bytes in place.
struct component_spec { std::vector<u8> image; long offset_adjust = 0; };

void le16(std::vector<u8> &v, u16 x) { v.push_back(x & 0xff); v.push_back(x >> 8); }
void le32(std::vector<u8> &v, u32 x) { le16(v, x & 0xffff); le16(v, x >> 16); }

// Describes a package and serialises it on demand. The adjust fields are applied before the
// checksum is computed, so a malformed package still carries a matching checksum and is refused
// for the field under test.
struct package {
    u16 bitmap_bits = 8;
    u8 revision = 1;
    std::vector<record_spec> records;
    std::vector<component_spec> components;
    int header_size_adjust = 0;

    // Appends the fields in file order and patches the lengths once they are known. For
    // four_components the header comes to 179 bytes: 40 up to and including the record count,
    // records of 15 and 22, 2 for the component count, four entries of 24 and a 4-byte checksum.
    std::vector<u8> build() const
    {
        std::vector<u8> h = {0xF0, 0x18, 0x87, 0x8C, 0xCB, 0x7D, 0x49, 0x43,
                             0x98, 0x00, 0xA0, 0x2F, 0x05, 0x9A, 0xCA, 0x02};
        // Lands at offset 16, right after the identifier, which puts the header size at 17 and 18.
        // Those indexes are patched below, so nothing may be inserted before them.
        h.push_back(revision);
        le16(h, 0); // header size, patched below
        // Zero fill for the bytes between the header size and offset 32, where the bitmap length
        // starts.
        h.resize(32, 0);
        le16(h, bitmap_bits);
        h.push_back(1); // version string type
        h.push_back(3);
        h.insert(h.end(), {'1', '.', '0'});
        h.push_back(records.size());
        for (auto &r : records) {
            std::vector<u8> rec;
            // Placeholder for the record length, filled in through rec[0] and rec[1] when the
            // record is complete.
            le16(rec, 0);
            rec.push_back(r.descs.size());
            le32(rec, 0);
            rec.push_back(1);
            rec.push_back(2);
            le16(rec, r.package_data.size());
            std::vector<u8> bm = r.bitmap;
            // Fits the bitmap to the declared width, padding or cutting it. The division rounds
            // down, so 12 bits still give one byte.
            bm.resize(bitmap_bits / 8, 0);
            rec.insert(rec.end(), bm.begin(), bm.end());
            rec.insert(rec.end(), {'v', '1'});
            for (auto &d : r.descs) {
                le16(rec, d.type);
                le16(rec, d.value.size());
                rec.insert(rec.end(), d.value.begin(), d.value.end());
            }
            rec.insert(rec.end(), r.package_data.begin(), r.package_data.end());
            u16 len = rec.size() + r.len_adjust;
            rec[0] = len & 0xff;
            rec[1] = len >> 8;
            h.insert(h.end(), rec.begin(), rec.end());
        }
        le16(h, components.size());
        size_t comp_area = h.size();
        // Each entry has 22 fixed bytes and the two characters of its version string; the last 4
        // are the checksum. Images start right behind it, so this sum must follow any change to
        // the loop below.
        size_t header_size = comp_area + components.size() * (22 + 2) + 4;
        size_t image_off = header_size;
        for (auto &c : components) {
            le16(h, 10);
            le16(h, 20);
            le32(h, 30);
            le16(h, 0);
            le16(h, 0);
            le32(h, image_off + c.offset_adjust);
            le32(h, c.image.size());
            h.push_back(1);
            h.push_back(2);
            h.insert(h.end(), {'c', 'v'});
            // Advances by the true size without the adjustment, so shifting one entry leaves the
            // offsets of the later ones correct. With four_components the images start at 179,
            // 180, 182 and 183.
            image_off += c.image.size();
        }
        // Must be patched before the checksum is taken, because the checksum covers these two
        // bytes as well.
        u16 hs = header_size + header_size_adjust;
        h[17] = hs & 0xff;
        h[18] = hs >> 8;
        // The length is evaluated before le32 appends, so the checksum covers all the header bytes
        // before itself. crc32_le does no final inversion, hence the XOR.
        le32(h, crc32_le(~0U, h.data(), h.size()) ^ ~0U);
        for (auto &c : components)
            h.insert(h.end(), c.image.begin(), c.image.end());
        return h;
    }
};

// A driver that keeps a text log of the callbacks it gets. The context is embedded so that a
// callback, which is handed just the context, can find its way back through driver_of.
struct fake_driver {
    pldm_update_context ctx;
    std::vector<std::string> calls;
    // The default of -1 equals no index, so nothing fails.
    int fail_on = -1; // index of the call that fails
    int match_record = 0;
    // Counts match calls over the life of the object and is not reset by flash, so a test that
    // wants a given record picked should start with a new driver.
    int records_seen = 0;
    u16 pci[4] = {0x8086, 0x1234, 0, 0};

    // Logs before deciding the result, so the failing call is in the list too.
    int note(std::string s)
    {
        calls.push_back(s);
        return (int)calls.size() - 1 == fail_on ? -EIO : 0;
    }
};
fake_driver *driver_of(pldm_update_context *c) { return container_of(c, fake_driver, ctx); }

// Accepts a record by its position: with match_record 1 the first call compares 0 and refuses, the
// second compares 1 and accepts.
bool match(pldm_update_context *c, pldm_device_record *r)
{
    auto *d = driver_of(c);
    return d->records_seen++ == d->match_record;
}
bool match_pci(pldm_update_context *c, pldm_device_record *r)
{
    auto *d = driver_of(c);
    return pldm_record_matches_pci_ids(r, d->pci[0], d->pci[1], d->pci[2], d->pci[3]);
}
// The data has no terminator, so the string is built with an explicit length.
int put_package_data(pldm_update_context *c, const u8 *data, u16 len)
{
    return driver_of(c)->note("pkg:" + std::string((const char *)data, len));
}
int put_table(pldm_update_context *c, pldm_component_image *comp, u8 flag)
{
    return driver_of(c)->note("table:" + std::to_string(comp->index) + ":" + std::to_string(flag));
}
int write_component(pldm_update_context *c, pldm_component_image *comp)
{
    return driver_of(c)->note("write:" + std::to_string(comp->index) + ":" +
                              std::string((const char *)comp->component_data, comp->component_size));
}
// Gives -EIO when note fails and otherwise 7, a value that can be recognised when it comes back
// out of pldmfw_flash_image.
int finish(pldm_update_context *c) { return driver_of(c)->note("finish") ?: 7; }

const pldm_update_ops ops = {match, put_package_data, put_table, write_component, finish};
// Leaves out the last callback, which makes a successful flash return 0 instead of 7.
const pldm_update_ops pci_ops = {match_pci, put_package_data, put_table, write_component, nullptr};

device pldm_dev = {.init_name = "pldm0"};

// The blob points into bytes without copying, so the vector has to stay alive for the call.
int flash(fake_driver &d, const std::vector<u8> &bytes, const pldm_update_ops *o = &ops)
{
    d.ctx.ops = o;
    d.ctx.dev = &pldm_dev;
    pldm_firmware_blob fw = {bytes.size(), bytes.data()};
    return pldmfw_flash_image(&d.ctx, &fw);
}

package four_components(std::vector<u8> bitmap)
{
    package p;
    // The first record applies to no component and carries 'x'; the second takes the given bitmap
    // and carries "PD". Component 1 has two bytes, so a mixed-up offset or size shows in the
    // written text.
    p.records = {{{0x00}, {}, {'x'}}, {bitmap, {{0x0000, {0x86, 0x80}}}, {'P', 'D'}}};
    p.components = {{{'A'}}, {{'B', 'B'}}, {{'C'}}, {{'D'}}};
    return p;
}
} // namespace

// Bitmap 0x0d is binary 1101, which selects components 0, 2 and 3. Their flags are 1 for the
// first, 2 for the middle and 4 for the last, and all table calls come before the first write.
TEST(Pldmfw, FlashSequenceAndFlags)
{
    fake_driver d;
    d.match_record = 1;
    EXPECT_EQ(flash(d, four_components({0x0d}).build()), 7); // finish's result
    EXPECT_EQ(d.calls, (std::vector<std::string>{"pkg:PD", "table:0:1", "table:2:2", "table:3:4",
                                                 "write:0:A", "write:2:C", "write:3:D", "finish"}));

    // With just bit 1 set, one component is both first and last, so its flag is 1 + 4 = 5.
    fake_driver one;
    one.match_record = 1;
    EXPECT_EQ(flash(one, four_components({0x02}).build()), 7);
    EXPECT_EQ(one.calls, (std::vector<std::string>{"pkg:PD", "table:1:5", "write:1:BB", "finish"}));
}

// Indexes 0 to 3 are the package data and the three table calls. With fail = 2 the log holds the
// package data and the tables of components 0 and 2, and nothing after them.
TEST(Pldmfw, DriverErrorsStopTheSequence)
{
    for (int fail = 0; fail < 4; fail++) {
        fake_driver d;
        d.match_record = 1;
        d.fail_on = fail;
        EXPECT_EQ(flash(d, four_components({0x0d}).build()), -EIO);
        EXPECT_EQ((int)d.calls.size(), fail + 1);
    }
}

TEST(Pldmfw, Refusals)
{
    auto bytes = four_components({0x01}).build();
    // Uses a new driver each time, which would accept the first record. The empty log shows that
    // the package was refused before any logged callback ran.
    auto expect = [](std::vector<u8> data, int ret, const char *what) {
        fake_driver d;
        EXPECT_EQ(flash(d, data), ret) << what;
        EXPECT_TRUE(d.calls.empty()) << what;
    };
    auto crc = bytes;
    crc[37] ^= 0x01; // inside the version string: only the checksum notices
    expect(crc, -EBADMSG, "one bit of the header flipped");
    auto id = bytes;
    // This breaks the checksum as well, yet the expected error is -EINVAL: the identifier is
    // judged first.
    id[0] ^= 1;
    expect(id, -EINVAL, "identifier");
    package rev = four_components({0x01});
    rev.revision = 2;
    expect(rev.build(), -EOPNOTSUPP, "revision");
    package bits = four_components({0x01});
    bits.bitmap_bits = 12;
    expect(bits.build(), -EINVAL, "bitmap length");
    // The images take 5 bytes, so the loop cuts inside the 179-byte header, at 0, 3 and so on up
    // to 177. An empty file has its own error code.
    for (size_t cut = 0; cut < bytes.size() - 5; cut += 3)
        expect(std::vector<u8>(bytes.begin(), bytes.begin() + cut), cut ? -EFAULT : -EINVAL, "truncated");

    package reclen = four_components({0x01});
    reclen.records[1].len_adjust = 1;
    expect(reclen.build(), -EFAULT, "record length");
    package badtlv = four_components({0x01});
    badtlv.records[1].descs.push_back({0x0102, {1, 2, 3}});
    expect(badtlv.build(), -EINVAL, "known descriptor with a wrong length");
    package outside = four_components({0x01});
    // The last image is one byte at 183, the end of the 184-byte file. Moved to 184, it would need
    // a byte that is not there.
    outside.components[3].offset_adjust = 1;
    expect(outside.build(), -EFAULT, "image one byte past the end");
    package hsize = four_components({0x01});
    hsize.header_size_adjust = -2;
    expect(hsize.build(), -EFAULT, "header size");
    package tiny = four_components({0x01});
    tiny.header_size_adjust = -1000;
    expect(tiny.build(), -EFAULT, "header size below the fixed part");

    package none;
    none.components = {{{'A'}}};
    expect(none.build(), -ENOENT, "no records");

    fake_driver d;
    // The package has two records, so position 5 is not reached, and the answer is the same as for
    // a package without records.
    d.match_record = 5;
    EXPECT_EQ(flash(d, bytes), -ENOENT);
    host_fail_allocations_after(0);
    EXPECT_EQ(flash(d, bytes), -ENOMEM);
    host_fail_allocations_after(3);
    EXPECT_EQ(flash(d, bytes), -ENOMEM);
    // Needed so that the tests that run later can allocate again.
    host_stop_failing_allocations();
}

TEST(Pldmfw, DescriptorsAndPciMatch)
{
    package p = four_components({0x01});
    // unknown type: any length; this record names another vendor
    p.records[0].descs = {{0x0200, {1, 2, 3, 4, 5, 6, 7}}, {0x0000, {0x01, 0x10}}};
    // Vendor 0x8086 and device 0x1234, stored low byte first, agree with the ids in fake_driver.
    // The record also carries a zero subsystem value and a type with a one-byte value, and neither
    // may spoil the match.
    p.records[1].descs = {{0x0000, {0x86, 0x80}}, {0x0100, {0x34, 0x12}}, {0x0102, {0x00, 0x00}},
                          {0xffff, {9}}};
    fake_driver d;
    EXPECT_EQ(flash(d, p.build(), &pci_ops), 0);
    ASSERT_FALSE(d.calls.empty());
    // "PD" belongs to the second record; had the first been chosen, this would read "pkg:x".
    EXPECT_EQ(d.calls[0], "pkg:PD");
}

TEST(Pldmfw, PciIdRule)
{
    // Built by hand with just the descriptor list set up, which is enough for the id rule.
    pldm_device_record r;
    INIT_LIST_HEAD(&r.descs);
    EXPECT_TRUE(pldm_record_matches_pci_ids(&r, 1, 2, 3, 4)); // nothing named: any device
    u8 v1[] = {0x86, 0x80}, v2[] = {0x00, 0x10}, sub0[] = {0, 0};
    pldm_descriptor a = {{}, v1, 0x0000, 2}, b = {{}, v2, 0x0000, 2}, s = {{}, sub0, 0x0102, 2};
    list_add_tail(&a.entry, &r.descs);
    EXPECT_TRUE(pldm_record_matches_pci_ids(&r, 0x8086, 2, 3, 4));
    // So far the list names vendor 0x8086 alone, so 0x1000 is refused; device and subsystem ids
    // are not named and do not matter.
    EXPECT_FALSE(pldm_record_matches_pci_ids(&r, 0x1000, 2, 3, 4));
    list_add_tail(&b.entry, &r.descs); // a later descriptor replaces the earlier
    EXPECT_TRUE(pldm_record_matches_pci_ids(&r, 0x1000, 2, 3, 4));
    list_add_tail(&s.entry, &r.descs); // subsystem 0: any
    EXPECT_TRUE(pldm_record_matches_pci_ids(&r, 0x1000, 2, 3, 0xbeef));
}

// The parser's debug sites, as the image's site section holds them: switched
// on through a query, they log about the device being updated.
extern _ddebug __start___dyndbg[] __attribute__((weak));
// Being weak, both symbols resolve to null if no object has such a section. The search below then
// finds nothing and the count assertion fails, rather than the link.
extern _ddebug __stop___dyndbg[] __attribute__((weak));

TEST(Pldmfw, DiagnosticsAreDeviceMessages)
{
    static const char *modname = "pldmfw";
    // Finds the run of neighbouring entries that belong to the module: skip to the first one with
    // its name, then count while the name stays the same.
    _ddebug *first = __start___dyndbg;
    while (first < __stop___dyndbg && strcmp(first->modname, modname))
        first++;
    unsigned int n = 0;
    while (first + n < __stop___dyndbg && !strcmp(first[n].modname, modname))
        n++;
    ASSERT_GT(n, 5u);
    ASSERT_EQ(ddebug_add_module(first, n, nullptr, 0, modname), 0);

    auto bytes = four_components({0x01}).build();
    auto crc = bytes;
    crc[37] ^= 0x01;
    auto id = bytes;
    id[0] ^= 1;
    fake_driver d;
    // Drops what was logged earlier, so the next take shows the output of this flash alone.
    host_log_take();
    EXPECT_EQ(flash(d, crc), -EBADMSG);
    EXPECT_EQ(host_log_take(), ""); // sites are off by default

    std::string on = "module pldmfw +p", off = "module pldmfw -p";
    // The result is the number of sites the query matched, which has to be the whole run counted
    // above.
    EXPECT_EQ(ddebug_exec_queries(on.data(), nullptr), (int)n);
    EXPECT_EQ(flash(d, crc), -EBADMSG);
    std::string log = host_log_take();
    EXPECT_NE(log.find("pldm0: Invalid CRC in firmware header. Got 0x"), std::string::npos) << log;
    EXPECT_EQ(flash(d, id), -EINVAL);
    log = host_log_take();
    // The first byte 0xF0 with its lowest bit flipped is 0xF1, which is why the two printed
    // identifiers differ in one digit.
    EXPECT_NE(log.find("pldm0: Invalid package header identifier. Expected UUID "
                       "F018878C-CB7D-4943-9800-A02F059ACA02, but got "
                       "F118878C-CB7D-4943-9800-A02F059ACA02\n"),
              std::string::npos)
        << log;
    // Switches the sites off and unregisters them, so later tests do not find them active.
    EXPECT_EQ(ddebug_exec_queries(off.data(), nullptr), (int)n);
    EXPECT_EQ(ddebug_remove_module(modname), 0);
}
