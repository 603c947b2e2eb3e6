// The stub's whole road over the fake firmware: what reaches the kernel, and
// which bad inputs end the stub (back in the firmware, everything freed) or
// are reported and skipped.
#include <libfdt.h>
#include "fake_fw.h"

using namespace fakefw;

namespace {

// Runs the complete stub and keeps what the kernel would have received, so that a test can look at
// the device tree after the jump.
struct Boot : Test {
    entered_kernel entry{};
    std::string console;
    // runs the stub; true when it jumped to the kernel
    bool boot(efi_status_t *status = nullptr)
    {
        // The jump to the kernel arrives here as an exception, as real code would not come back
        // from it. A normal return means the stub gave up and went back to the firmware, and only
        // then is *status written.
        try {
            efi_status_t s = stub_efi_main(image_handle(), stub_systab);
            if (status)
                *status = s;
        } catch (const entered_kernel &e) {
            entry = e;
            console = take_console();
            return true;
        }
        console = take_console();
        return false;
    }
    const void *fdt() { return (const void *)entry.fdt_addr; }
    std::string chosen(const char *prop)
    {
        int node = fdt_path_offset(fdt(), "/chosen");
        int len = 0;
        const char *v = node < 0 ? nullptr : (const char *)fdt_getprop(fdt(), node, prop, &len);
        return v ? std::string(v, len) : "<none>";
    }
    // the messages appear in this order
    void expect_order(std::vector<std::string> lines)
    {
        // Each search starts behind the previous match, so other messages may lie in between. A
        // missing one leaves the position alone, and the rest are still checked.
        size_t at = 0;
        for (auto &l : lines) {
            size_t f = console.find(l, at);
            EXPECT_NE(f, std::string::npos) << "missing in order: " << l << "\n" << console;
            if (f != std::string::npos)
                at = f + l.size();
        }
    }
};

// Writes a small tree in the sequence libfdt demands: reservations first, then nodes, then the
// finish. The reservation and the old "bootargs" are there so a test can see whether the stub
// drops or replaces them.
std::vector<u8> make_tree(bool with_chosen, int size = 4096)
{
    std::vector<u8> t(size);
    EXPECT_EQ(fdt_create(t.data(), size), 0);
    fdt_add_reservemap_entry(t.data(), 0x80000000, 0x1000);
    fdt_finish_reservemap(t.data());
    fdt_begin_node(t.data(), "");
    fdt_property_string(t.data(), "model", "test board");
    if (with_chosen) {
        fdt_begin_node(t.data(), "chosen");
        fdt_property_string(t.data(), "bootargs", "old");
        fdt_end_node(t.data());
    }
    fdt_end_node(t.data());
    EXPECT_EQ(fdt_finish(t.data()), 0);
    // fdt_finish() lowers the total size in the header to what is used, and the vector is cut to
    // match. The size argument is therefore only room to work in.
    t.resize(fdt_totalsize(t.data()));
    return t;
}

TEST_F(Boot, HandsOverCommandLineAndTables)
{
    set_options(u"console=ttyAMA0 \"a=b c\" dtb=board.dtb");
    fw->files[u"board.dtb"].data = make_tree(true);
    fw->have_lf2 = true;
    fw->lf2_size = 5000;
    fw->lf2_data = std::vector<u8>(5000, 0x42);
    fw->stale_key_once = true; // the map changes once before the exit
    ASSERT_TRUE(boot()) << console;
    EXPECT_TRUE(fw->exited);
    EXPECT_EQ(entry.image_addr, image_start);
    EXPECT_EQ(fdt_check_header(fdt()), 0);
    // The size passed to the kernel must agree with the one in the tree's own header.
    EXPECT_EQ(entry.fdt_size, fdt_totalsize(fdt()));
    // Replaces the "old" from the file, with quotes kept as they were typed.
    EXPECT_EQ(chosen("bootargs"), std::string("console=ttyAMA0 \"a=b c\" dtb=board.dtb") + '\0');
    // The file had one memory reservation and the tree for the kernel has none, while other
    // content such as "model" survives.
    EXPECT_EQ(fdt_num_mem_rsv(fdt()), 0);
    EXPECT_EQ(std::string((const char *)fdt_getprop(fdt(), 0, "model", nullptr)), "test board");
    EXPECT_EQ(config_table(OVREL_EFI_INITRD_MEDIA_GUID) != nullptr, true);
    EXPECT_NE(config_table(OVREL_EFI_MEMRESERVE_TABLE_GUID), nullptr);
    // the published memory map is the one the exit used
    const stub_memory_map *m = (const stub_memory_map *)config_table(OVREL_EFI_BOOT_MEMMAP_GUID);
    ASSERT_NE(m, nullptr);
    // The map changed once during the exit, so a table filled before the retry would carry an
    // outdated key.
    EXPECT_EQ(m->map_key, fw->map_key);
    u8 start[8];
    memcpy(start, fdt_getprop(fdt(), fdt_path_offset(fdt(), "/chosen"), "ovrel,uefi-mmap-start", nullptr), 8);
    u64 v = 0;
    // Device tree numbers are big-endian, so the bytes are put together highest first: a final 01
    // 00 gives 256.
    for (u8 b : start)
        v = v << 8 | b;
    EXPECT_EQ(v, (u64)(uintptr_t)m->map);
    expect_order({"EFI stub: Booting Ovrel Kernel...\n", "EFI stub: EFI_RNG_PROTOCOL unavailable\n",
                  "EFI stub: Loaded initrd from OVREL_EFI_INITRD_MEDIA_GUID device path\n",
                  "EFI stub: Using DTB from command line\n", "EFI stub: Exiting boot services...\n"});
}

TEST_F(Boot, BadLoadOptionsStillBoot)
{
    // lone surrogates, no terminator, and far too long: cut at the last
    // unquoted space, with U+FFFD for the lone halves
    std::u16string opts = std::u16string(u"a") + u'\xdc00' + u" b" + u'\xd800' + u" \"" +
                          std::u16string(3000, u'q') + u'\xd800';
    set_options(opts, false);
    ASSERT_TRUE(boot()) << console;
    // The line is 9 bytes: "a", three for U+FFFD, a space, "b" and three more. The next space is
    // the last one outside quotes, and the quoted run behind it is too long to keep.
    EXPECT_EQ(chosen("bootargs"), std::string("a\xef\xbf\xbd b\xef\xbf\xbd") + '\0');
    expect_order({"EFI stub: ERROR: Command line is too long: truncated to 9 bytes\n",
                  "EFI stub: Generating empty DTB\n"});

    // an empty line sets no "bootargs" at all
    stop();
    start();
    set_options(u"");
    ASSERT_TRUE(boot()) << console;
    // No tree was given either, so there is no older "bootargs" that could show through.
    EXPECT_EQ(chosen("bootargs"), "<none>");
}

TEST_F(Boot, InitrdLargerThanMemoryDoesNotStopTheBoot)
{
    fw->have_lf2 = true;
    // Only the size is claimed. The load fails at the allocation, and the stub goes on without the
    // table.
    fw->lf2_size = 1ULL << 30;
    ASSERT_TRUE(boot()) << console;
    EXPECT_EQ(config_table(OVREL_EFI_INITRD_MEDIA_GUID), nullptr);
    expect_order({"EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\n",
                  "EFI stub: Exiting boot services...\n"});
}

TEST_F(Boot, BadDeviceTreeFilesEndTheStub)
{
    std::vector<u8> tree = make_tree(false);
    std::vector<u8> big = make_tree(false, 3 << 20);
    // make_tree() returned only the used part, so the header and the vector are both set back to 3
    // MB. With the two in agreement the file isn't taken for a truncated one, and it is its size
    // that gets it refused.
    fdt_set_totalsize(big.data(), 3 << 20);
    big.resize(3 << 20);
    // The truncated row keeps 60 bytes, enough for the whole 40-byte header, whose total size then
    // exceeds the file. The two-byte row has only the start of the magic number.
    struct {
        const char *what;
        std::vector<u8> data;
        std::string message;
    } cases[] = {
        {"not a tree", std::vector<u8>(5000, 'x'), "EFI stub: ERROR: Device Tree header not valid!\n"},
        {"shorter than a header", {0xd0, 0x0d}, "EFI stub: ERROR: Device Tree header not valid!\n"},
        {"truncated", std::vector<u8>(tree.begin(), tree.begin() + 60),
         "EFI stub: ERROR: Truncated device tree! foo!\n"},
        {"larger than 2 MB", big, "EFI stub: ERROR: Unable to construct new device tree.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a fresh firmware, so the page, pool and handle counts below belong to that
        // row alone.
        stop();
        start();
        fw->files[u"board.dtb"].data = c.data;
        set_options(u"dtb=board.dtb");
        efi_status_t status = 0;
        ASSERT_FALSE(boot(&status));
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        // The message about exiting is printed before the tree is built, so seeing it does not
        // mean that boot services have ended.
        EXPECT_FALSE(fw->exited);
        expect_order({"EFI stub: Using DTB from command line\n", "EFI stub: Exiting boot services...\n", c.message,
                      "EFI stub: ERROR: Failed to update FDT and exit boot services\n"});
        // the file, the new tree's buffer and the command line went back;
        // only the image itself (left in place) and the reservation table stay
        EXPECT_EQ(pages_in_use(), 768u);
        EXPECT_EQ(fw->pools.size(), 1u);
        EXPECT_EQ(fw->open_handles, 0);
    }
}

TEST_F(Boot, DeviceTreeFileMissingOrRefused)
{
    set_options(u"dtb=nothere.dtb");
    efi_status_t status = 0;
    ASSERT_FALSE(boot(&status));
    // A device tree file asked for by name but missing ends the stub, whereas an initial RAM disk
    // that fails to load does not.
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    expect_order({"EFI stub: ERROR: Failed to open file: nothere.dtb\n", "EFI stub: ERROR: Failed to load device tree!\n",
                  "EFI stub: ERROR: Failed to update FDT and exit boot services\n"});
    EXPECT_EQ(pages_in_use(), 768u);

    // with Secure Boot on, the file is not even opened
    stop();
    start();
    // Secure Boot counts as enabled here with SecureBoot at 1 and SetupMode at 0.
    fw->vars[u"SecureBoot"] = {1};
    fw->vars[u"SetupMode"] = {0};
    // The same missing file as above: the boot can succeed only because the option is ignored.
    set_options(u"dtb=nothere.dtb");
    ASSERT_TRUE(boot()) << console;
    expect_order({"EFI stub: UEFI Secure Boot is enabled.\n", "EFI stub: ERROR: Ignoring DTB from command line.\n",
                  "EFI stub: Generating empty DTB\n"});
}

} // namespace
