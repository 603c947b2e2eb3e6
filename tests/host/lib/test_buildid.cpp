// Early cpio lookup, build-id notes and the audit classes.
#include <ovrel/audit_arch.h>
#include <ovrel/build_id.h>
#include <ovrel/earlycpio.h>
#include <gtest/gtest.h>
#include <host/support.h>
#include "decompress_fixture.h"

namespace {

// Tests three independent helpers: the search for files in an uncompressed cpio archive, the walk
// through ELF notes to a build id, and the audit classes of architectures and system calls. The
// archive comes from the real cpio tool in a scratch directory, while the notes are put together
// in memory by note.
TEST(EarlyCpio, FindsRegularFilesByPrefixAcrossPadding)
{
    std::string dir = fixture_dir("earlycpio");
    // Sorting in the C locale fixes the archive order: the long name, then dir, then ssdt1.aml.
    ASSERT_EQ(run("set -e; cd '" + dir + "'; mkdir -p kernel/firmware/acpi/dir;"
                  "printf 'TABLE1' > kernel/firmware/acpi/ssdt1.aml;"
                  "printf 'a-much-longer-name' > kernel/firmware/acpi/an-extremely-long-table-name.aml;"
                  "find kernel | LC_ALL=C sort | cpio --quiet -o -H newc > a.cpio"),
              0);
    bytes a = read_file(dir + "/a.cpio");
    // a second archive after zero padding
    bytes padded = bytes(8, 0);
    // Eight zero bytes keep the 4-byte alignment that newc headers need.
    padded.insert(padded.end(), a.begin(), a.end());
    long next = 0;
    cpio_data cd = find_cpio_data("kernel/firmware/acpi/", padded.data(), padded.size(), &next);
    ASSERT_NE(cd.data, nullptr);
    // the directory "dir" is skipped; the first file in order is the long one
    EXPECT_STREQ(cd.name, "an-extremely-long"); // 17 characters and the NUL
    EXPECT_EQ(std::string((char *)cd.data, cd.size), "a-much-longer-name");
    EXPECT_NE(host_log_take().find("exceeding MAX_CPIO_FILE_NAME [18]"), std::string::npos);
    // The offset in next counts from the start of the data passed in, so the pointer moves on by
    // it and the size shrinks by it.
    cd = find_cpio_data("kernel/firmware/acpi/", padded.data() + next, padded.size() - next, &next);
    ASSERT_NE(cd.data, nullptr);
    EXPECT_STREQ(cd.name, "ssdt1.aml");
    EXPECT_EQ(std::string((char *)cd.data, cd.size), "TABLE1");
    cd = find_cpio_data("kernel/firmware/acpi/dir", padded.data(), padded.size(), nullptr);
    EXPECT_EQ(cd.data, nullptr);
    // cut archives never read past their end
    for (size_t n = 0; n < a.size(); n += 37) {
        // Each cut is copied to a vector of its own, so a read past the cut would leave the buffer
        // instead of landing in the rest of a.
        bytes part(a.begin(), a.begin() + n);
        find_cpio_data("kernel/", part.data(), part.size(), nullptr);
    }
    run("rm -rf '" + dir + "'");
}

// Builds one ELF note: name size with its NUL, data size, type, then name and data, each padded to
// 4 bytes. The sizes are stored without padding: "GNU" with 3 data bytes takes 12 + 4 + 4 = 20
// bytes.
bytes note(u32 type, const std::string &name, const bytes &desc)
{
    bytes out;
    auto put32 = [&](u32 v) { out.insert(out.end(), (unsigned char *)&v, (unsigned char *)&v + 4); };
    put32(name.size() + 1);
    put32(desc.size());
    put32(type);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    while (out.size() % 4)
        out.push_back(0);
    out.insert(out.end(), desc.begin(), desc.end());
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

TEST(BuildId, NoteWalk)
{
    // The walk must step over a note of another type and one whose 21 bytes exceed the 20 of an
    // id, moving by padded sizes, before it reaches the good note.
    bytes buf = note(1, "GNU", bytes(8, 1));
    bytes too_long = note(3, "GNU", bytes(21, 2));
    bytes good = note(3, "GNU", bytes{9, 8, 7});
    buf.insert(buf.end(), too_long.begin(), too_long.end());
    buf.insert(buf.end(), good.begin(), good.end());
    unsigned char id[20];
    u32 size = 0;
    ASSERT_EQ(parse_build_id_buf(id, &size, buf.data(), buf.size()), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(id[0], 9);
    // The id array starts uninitialised, so a zero here shows that the bytes after a short id are
    // filled in.
    EXPECT_EQ(id[3], 0);
    // Dropping 4 bytes takes away the data of the last note, and the walk ends without a match.
    EXPECT_EQ(build_id_parse_buf(buf.data(), id, buf.size() - 4), -22);
    bytes other = note(3, "XYZ", bytes(4, 1));
    EXPECT_EQ(build_id_parse_buf(other.data(), id, other.size()), -22);
}

TEST(Audit, Classes)
{
    EXPECT_EQ(audit_classify_arch(0xc00000b7), 0);
    EXPECT_EQ(audit_classify_arch(0x40000028), 1);
    EXPECT_EQ(audit_classify_syscall(0xc00000b7, 56), AUDITSC_OPENAT);
    EXPECT_EQ(audit_classify_syscall(0xc00000b7, 281), AUDITSC_EXECVE);
    EXPECT_EQ(audit_classify_syscall(0xc00000b7, 437), AUDITSC_OPENAT2);
    // A call without a class of its own falls back to the class of its architecture, native here
    // and compat for the other one.
    EXPECT_EQ(audit_classify_syscall(0xc00000b7, 63), AUDITSC_NATIVE);
    EXPECT_EQ(audit_classify_syscall(0x40000028, 5), AUDITSC_OPEN);
    EXPECT_EQ(audit_classify_syscall(0x40000028, 322), AUDITSC_OPENAT);
    EXPECT_EQ(audit_classify_syscall(0x40000028, 11), AUDITSC_EXECVE);
    EXPECT_EQ(audit_classify_syscall(0x40000028, 3), AUDITSC_COMPAT);
}

} // namespace
