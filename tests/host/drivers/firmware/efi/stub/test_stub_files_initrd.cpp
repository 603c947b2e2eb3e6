// The initial RAM disk: from the loader's device path or from "initrd="
// files, what is published for the kernel, and every way it can fail
// without ending the boot.
#include "fake_fw.h"

using namespace fakefw;

namespace {

const efi_guid_t initrd_guid = OVREL_EFI_INITRD_MEDIA_GUID;

// The multiplier is odd, so the bytes repeat only after 256, and a block copied to a slightly
// wrong offset shows up. Different seeds keep files apart: seed 1 gives 1, 14, 27, 40 and so on.
std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(i * 13 + seed);
    return v;
}

struct Initrd : Test {
    const ovrel_efi_initrd *table = nullptr;
    efi_status_t load(unsigned long hard_limit = ULONG_MAX)
    {
        // Cleared first, so that a table from an earlier call can't pass for the result of this
        // one.
        table = nullptr;
        return stub_load_initrd(&fw->image, ULONG_MAX, hard_limit, &table);
    }
    // Returns the loaded bytes after checking that the table handed to the caller is also the
    // published one. EXPECT_NE does not leave the function, hence the separate test before table
    // is used.
    std::vector<u8> loaded()
    {
        EXPECT_NE(table, nullptr);
        EXPECT_EQ(config_table(initrd_guid), table);
        if (!table)
            return {};
        return std::vector<u8>(ptr(table->base), ptr(table->base) + table->size);
    }
};

TEST_F(Initrd, FromTheLoadersDevicePath)
{
    fw->have_lf2 = true;
    fw->have_tcg2 = true;
    // The size reported and the data delivered are set separately, which lets other tests claim a
    // size without holding that much data.
    fw->lf2_size = 100000;
    fw->lf2_data = pattern(100000, 1);
    set_options(u"initrd=\\other"); // not read: the device path wins
    // The limit is the last usable address, not the one after it, so the check on the end of the
    // data subtracts 1 as well.
    unsigned long limit = fw->arena_base + (16 << 20) - 1;
    ASSERT_EQ(load(limit), EFI_SUCCESS);
    EXPECT_EQ(loaded(), fw->lf2_data);
    // The data must start on a 64 KB boundary.
    EXPECT_EQ(table->base % 0x10000, 0u);
    EXPECT_LE(table->base + table->size - 1, limit);
    EXPECT_EQ(take_console(), "EFI stub: Loaded initrd from OVREL_EFI_INITRD_MEDIA_GUID device path\n"
                              "EFI stub: Measured initrd data into PCR 9\n");
    ASSERT_EQ(fw->measured.size(), 1u);
    EXPECT_EQ(fw->measured[0], std::make_pair((u64)100000, 0x8F3B22ECu));
    EXPECT_EQ(fw->open_handles, 0);
}

TEST_F(Initrd, LargerThanFreeMemoryIsReportedAndSkipped)
{
    fw->have_lf2 = true;
    fw->lf2_data = pattern(4096, 2);
    // 1 GB against a 64 MB memory, and a size so large its rounding wraps
    for (u64 size : {(u64)1 << 30, ~(u64)0 - 100}) {
        SCOPED_TRACE(size);
        // The second size is 2^64 - 101. Rounded up to whole 4 KB pages it wraps to 0, and an
        // allocation of 0 pages must not be taken for enough room.
        fw->lf2_size = size;
        EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(config_table(initrd_guid), nullptr);
        // The number is the status itself: the top bit marks an error and 9 is
        // EFI_OUT_OF_RESOURCES.
        EXPECT_EQ(take_console(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\n");
        // 768 pages are in use when the stub holds none of its own, so any other count means that
        // pages were kept.
        EXPECT_EQ(pages_in_use(), 768u);
    }
    // the same from a file
    fw->have_lf2 = false;
    // The file only claims 1 GB and has no data, so the failure has to come from the allocation,
    // before anything is read.
    fw->files[u"big"].claimed_size = 1ULL << 30;
    set_options(u"initrd=big");
    EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(take_console(), "EFI stub: ERROR: Failed to allocate memory for files\n"
                              "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\n");
    EXPECT_EQ(pages_in_use(), 768u);
    EXPECT_EQ(fw->open_handles, 0);
}

TEST_F(Initrd, FromInitrdFiles)
{
    // The fake file system knows files by their path from the root, with backslashes and no
    // leading separator.
    fw->files[u"boot\\a.img"].data = pattern(70000, 3);
    fw->files[u"b.img"].data = pattern(5, 4);
    fw->files[u"c.img"].data = {};
    // Slashes turn into backslashes and leading separators are dropped, even two in a row:
    // "/boot/a.img" opens boot\a.img. Other options in between do not matter.
    set_options(u"root=/dev/vda initrd=/boot/a.img x=1 initrd=\\\\b.img initrd=c.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    std::vector<u8> want = fw->files[u"boot\\a.img"].data;
    // The files are joined in command line order without padding, 70000 + 5 bytes. The empty c.img
    // adds nothing and is not an error.
    want.insert(want.end(), fw->files[u"b.img"].data.begin(), fw->files[u"b.img"].data.end());
    EXPECT_EQ(loaded(), want);
    EXPECT_EQ(take_console(), "EFI stub: Loaded initrd from command line option\n");
    EXPECT_EQ(fw->open_handles, 0);
    // files are not measured
    EXPECT_TRUE(fw->measured.empty());
}

TEST_F(Initrd, NoInitrdAtAll)
{
    struct {
        const char *what;
        // Without a terminator the text ends only by its byte count, so a search for the file name
        // must stop there and not look for a NUL.
        std::u16string options;
        bool terminated;
    } cases[] = {
        {"no option", u"root=/dev/vda", true},
        {"option at the very end", u"quiet initrd=", false},
        {"option before the terminator", u"quiet initrd=", true},
        {"option before a space", u"initrd= quiet", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_options(c.options, c.terminated);
        // Having no initial RAM disk counts as success. Callers tell it from a loaded one by the
        // null table.
        EXPECT_EQ(load(), EFI_SUCCESS);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(config_table(initrd_guid), nullptr);
        EXPECT_EQ(take_console(), "");
        EXPECT_EQ(fw->open_handles, 0);
    }
    // "noinitrd" uses neither source
    fw->have_lf2 = true;
    fw->lf2_size = 10;
    fw->files[u"a"].data = {1};
    set_options(u"initrd=a");
    // Set directly, because load() does not go through the option parser.
    stub_noinitrd = true;
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(pages_in_use(), 768u);
}

TEST_F(Initrd, LongNamesAreCut)
{
    std::u16string name(300, u'n');
    // The file exists only under the 255-character name, so the load succeeds only if the stub
    // cuts the 300 characters there and drops the other 45.
    fw->files[name.substr(0, 255)].data = {7, 8, 9};
    set_options(u"initrd=" + name);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(loaded(), std::vector<u8>({7, 8, 9}));
}

TEST_F(Initrd, FileFailuresFreeEverything)
{
    // Loads without trouble and comes first in several rows, so the later failure finds a buffer
    // already in use that has to go back.
    fw->files[u"a"].data = pattern(3000, 5);
    fw->files[u"bad"].data = pattern(10, 6);
    fw->files[u"bad"].read_status = EFI_DEVICE_ERROR;
    // large enough that the buffer must grow before it is read
    fw->files[u"bigbad"].data = pattern(70000, 7);
    fw->files[u"bigbad"].read_status = EFI_DEVICE_ERROR;
    struct {
        // The texts are compared whole. Each failure gives one line for its cause and one from the
        // caller with the status: 0xe for a missing file, 7 for a device error.
        const char *what;
        std::u16string options;
        efi_status_t status;
        std::string console;
    } cases[] = {
        {"missing file", u"initrd=a initrd=nothere", EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to open file: nothere\n"
         "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\n"},
        {"read error", u"initrd=a initrd=bad", EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to read file\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\n"},
        {"read error in the only file", u"initrd=bad", EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to read file\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\n"},
        {"read error after the buffer grew", u"initrd=a initrd=bigbad", EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to read file\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_options(c.options);
        EXPECT_EQ(load(), c.status);
        EXPECT_EQ(take_console(), c.console);
        // Checked after each row, so a leak is pinned to the row that caused it.
        EXPECT_EQ(pages_in_use(), 768u);
        EXPECT_EQ(fw->open_handles, 0);
    }
    // no file system on the device the image came from
    fw->have_fs = false;
    set_options(u"initrd=a");
    // (reported, but the caller takes it for "no initial RAM disk")
    EXPECT_EQ(load(), EFI_SUCCESS);
    // The line with the status is absent here, unlike in the rows above, because the call ends in
    // success.
    EXPECT_EQ(take_console(), "EFI stub: ERROR: Failed to handle fs_proto\n");
    EXPECT_EQ(config_table(initrd_guid), nullptr);
    // the table cannot be published: the data goes back too
    fw->have_fs = true;
    // The options still name the good file "a", so reading works and only the last step,
    // publishing the table, fails.
    fw->fail_install = true;
    EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pages_in_use(), 768u);
    // The table itself lives in pool memory and must be freed along with the pages of the data.
    EXPECT_TRUE(fw->pools.empty());
}

TEST_F(Initrd, CmdlineFileArguments)
{
    // Both start at 1, so that the 0 written to size when no option matches can be seen.
    unsigned long addr = 1, size = 1;
    // The 8 is the length of "dtb=" in bytes, four UTF-16 units without the terminator. The null
    // pointer stands where the load address would be stored, and that is refused.
    EXPECT_EQ(stub_load_cmdline_files(&fw->image, (const efi_char16_t *)u"dtb=", 8, ULONG_MAX, ULONG_MAX, nullptr,
                                      &size),
              EFI_INVALID_PARAMETER);
    set_options(u"quiet");
    // A missing option has a status of its own, EFI_NOT_READY, which a caller can tell from a file
    // that failed to load.
    EXPECT_EQ(stub_load_cmdline_files(&fw->image, (const efi_char16_t *)u"dtb=", 8, ULONG_MAX, ULONG_MAX, &addr,
                                      &size),
              EFI_NOT_READY);
    EXPECT_EQ(size, 0u);
    // the option need not follow white space
    fw->files[u"x.dtb"].data = {1, 2};
    // The option text is found inside "foodtb=", so a match may begin in the middle of a word.
    set_options(u"foodtb=x.dtb");
    EXPECT_EQ(stub_load_cmdline_files(&fw->image, (const efi_char16_t *)u"dtb=", 8, ULONG_MAX, ULONG_MAX, &addr,
                                      &size),
              EFI_SUCCESS);
    EXPECT_EQ(size, 2u);
    // The caller owns the loaded pages and gives them back by size and address.
    stub_free(size, addr);
}

} // namespace
