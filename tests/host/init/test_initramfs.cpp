// The initramfs unpacker against archives made by the real cpio and the real
// compressors: the unpacked tree must equal the source tree.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <dirent.h>
#include <unistd.h>
#include <ovrel/initrd.h>
#include <ovrel/mm.h>
#include <ovrel/stat.h>
#include <ovrel/decompress/generic.h>
#include <ovrel/init_syscalls.h>
#include <gtest/gtest.h>
#include <host/support.h>
#include "../lib/decompress_fixture.h"
#include "initramfs_vfs.h"

dev_t name_to_dev_t(const char *name);
bool initrd_load(void);
extern int root_wait_flag;
extern int initrd_node_wanted;

namespace {

// A small source tree: directories, files (one empty, one large), a
// symbolic link, a hard-linked pair, a FIFO and device nodes; owners and
// times that differ from the defaults.
std::string make_tree(const std::string &name)
{
    std::string dir = fixture_dir(name);
    std::string t = dir + "/tree";
    EXPECT_EQ(run("set -e; cd '" + dir + "'; mkdir -p tree/etc/deep/er tree/bin tree/empty;"
                  "printf 'root:x:0:0\\n' > tree/etc/passwd; : > tree/etc/empty-file;"
                  "head -c 300000 /dev/urandom > tree/bin/blob; seq 1 40000 > tree/etc/deep/er/numbers;"
                  "ln -s ../etc/passwd tree/bin/link; ln tree/etc/deep/er/numbers tree/bin/hard;"
                  "mkfifo tree/fifo; mknod tree/null c 1 3; mknod tree/blk b 8 1;"
                  "chmod 4711 tree/bin/blob; chmod 700 tree/empty; chown 12:34 tree/etc/passwd;"
                  "chown -h 5:6 tree/bin/link;"
                  "find tree -exec touch -h -d '2001-02-03 04:05:06' {} +"),
              0);
    return t;
}

bytes cpio_of(const std::string &tree, const std::string &format)
{
    std::string out = tree + "/../archive.cpio";
    EXPECT_EQ(run("cd '" + tree + "' && find . | LC_ALL=C sort | cpio --quiet -o -H " + format +
                  " > '" + out + "'"),
              0);
    return read_file(out);
}

// Compares the recorded tree with the source tree on disk.
void expect_same_tree(const std::string &root)
{
    size_t seen = 0;
    std::map<ino_t, std::shared_ptr<vfs_node>> inodes;
    std::function<void(const std::string &)> walk = [&](const std::string &rel) {
        std::string path = root + (rel.empty() ? "" : "/" + rel);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        auto it = vfs_tree.find(rel);
        ASSERT_NE(it, vfs_tree.end()) << rel;
        seen++;
        const vfs_node &n = *it->second;
        EXPECT_EQ(n.mode, st.st_mode) << rel;
        if (!rel.empty()) {
            EXPECT_EQ(n.uid, st.st_uid) << rel;
            EXPECT_EQ(n.gid, st.st_gid) << rel;
            EXPECT_EQ(n.mtime, st.st_mtime) << rel;
        }
        if (S_ISREG(st.st_mode)) {
            bytes b = read_file(path);
            EXPECT_TRUE(n.data == std::string(b.begin(), b.end())) << rel;
            if (st.st_nlink > 1) {
                auto [at, fresh] = inodes.emplace(st.st_ino, it->second);
                EXPECT_EQ(at->second, it->second) << rel << " is not the same inode";
            }
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t len = readlink(path.c_str(), target, sizeof(target));
            EXPECT_EQ(n.data, std::string(target, len)) << rel;
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            EXPECT_EQ(n.rdev, (unsigned)MKDEV(major(st.st_rdev), minor(st.st_rdev))) << rel;
        }
        if (S_ISDIR(st.st_mode)) {
            DIR *d = opendir(path.c_str());
            while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..")
                    walk(rel.empty() ? name : rel + "/" + name);
            }
            closedir(d);
        }
    };
    walk("");
    EXPECT_EQ(seen, vfs_tree.size()) << "entries that are not in the source tree";
    EXPECT_EQ(vfs_open_files, 0);
}

const char *unpack(bytes data)
{
    vfs_reset();
    const char *msg = unpack_to_rootfs((char *)data.data(), data.size());
    host_log_take();
    return msg;
}

struct archive_case {
    const char *format;
    const char *compressor; // null: uncompressed
};

class Archives : public ::testing::TestWithParam<archive_case> {};

// Each compressor, singly, and as the second of two concatenated archives
// after NUL padding (which is how boot loaders and build tools join them).
TEST_P(Archives, UnpackedTreeEqualsSource)
{
    const archive_case &c = GetParam();
    std::string tree = make_tree(std::string("tree-") + c.format);
    bytes archive = cpio_of(tree, c.format);
    bytes data = c.compressor ? pipe_through(c.compressor, archive) : archive;

    EXPECT_EQ(unpack(data), nullptr);
    expect_same_tree(tree);

    // a first archive (the same tree, uncompressed), padding, then this one
    bytes both = cpio_of(tree, "newc");
    both.insert(both.end(), 512 - both.size() % 512, 0);
    both.insert(both.end(), data.begin(), data.end());
    both.insert(both.end(), 16, 0);
    EXPECT_EQ(unpack(both), nullptr);
    expect_same_tree(tree);
    run("rm -rf '" + tree.substr(0, tree.rfind('/')) + "'");
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Archives,
    ::testing::Values(archive_case{"newc", nullptr}, archive_case{"crc", nullptr},
                      archive_case{"newc", "gzip -c"}, archive_case{"newc", "bzip2 -c"},
                      archive_case{"newc", "xz -c --check=crc32"},
                      archive_case{"newc", "xz -c --format=lzma"}, archive_case{"newc", "zstd -q -c"},
                      archive_case{"newc", "lz4 -q -l -c"}, archive_case{"newc", "lzop -c"},
                      archive_case{"crc", "gzip -c"}));

TEST(Initramfs, ErrorsStopWithTheirMessage)
{
    std::string tree = make_tree("errors");
    bytes odc = cpio_of(tree, "odc");
    EXPECT_STREQ(unpack(odc), "incorrect cpio method used: use -H newc option");

    bytes crc = cpio_of(tree, "crc");
    // corrupt one byte of /etc/passwd's data ("root:x...")
    std::string s(crc.begin(), crc.end());
    size_t at = s.find("root:x:0:0");
    ASSERT_NE(at, std::string::npos);
    crc[at] = 'R';
    EXPECT_STREQ(unpack(crc), "bad data checksum");
    ASSERT_TRUE(vfs_tree.count("etc/passwd"));
    EXPECT_EQ(vfs_tree["etc/passwd"]->data, "Root:x:0:0\n"); // written before the check

    bytes junk = cpio_of(tree, "newc");
    junk.insert(junk.end(), {'x', 'y', 'z', 'w'});
    EXPECT_STREQ(unpack(junk), "invalid magic at start of compressed archive");

    bytes gz = pipe_through("gzip -c", cpio_of(tree, "newc"));
    bytes gzjunk = pipe_through("gzip -c", bytes{'j', 'u', 'n', 'k'});
    bytes both = gz;
    both.insert(both.end(), gzjunk.begin(), gzjunk.end());
    EXPECT_STREQ(unpack(both), "junk within compressed archive");

    bytes cut = gz;
    cut.resize(cut.size() / 2);
    const char *msg = unpack(cut);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(vfs_open_files, 0);

    bytes bad_magic = cpio_of(tree, "newc");
    bad_magic[3] = '9';
    EXPECT_STREQ(unpack(bad_magic), "no cpio magic");

    // a member that ends mid-header at the end of the data: no error (the
    // unpacker waits for more), but nothing is created from it
    bytes part = cpio_of(tree, "newc");
    part.resize(60);
    EXPECT_EQ(unpack(part), nullptr);
    run("rm -rf '" + tree.substr(0, tree.rfind('/')) + "'");
}

// Builds one newc member by hand.
bytes member(const std::string &name, unsigned mode, const std::string &data, unsigned nlink = 1,
             unsigned ino = 1, unsigned mtime = 0, const char *magic = "070701",
             long name_size = -1)
{
    char hdr[111];
    unsigned sum = 0;
    for (unsigned char ch : data)
        sum += ch;
    host_snprintf(hdr, sizeof(hdr), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", magic, ino,
             mode, 0, 0, nlink, mtime, (unsigned)data.size(), 0, 0, 0, 0,
             (unsigned)(name_size < 0 ? name.size() + 1 : name_size), sum);
    bytes out(hdr, hdr + 110);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    // name area: header + name padded to a multiple of 4
    while (out.size() % 4)
        out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

bytes archive(std::initializer_list<bytes> members)
{
    bytes out;
    for (const bytes &m : members)
        out.insert(out.end(), m.begin(), m.end());
    bytes t = member("TRAILER!!!", 0, "");
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

TEST(Initramfs, HandMadeMembers)
{
    // a file replaces a directory of the same name, and the directory's
    // time is the archive's even though files were created inside it later
    bytes a = archive({member("d", S_IFDIR | 0755, "", 2, 1, 1000), member("d/f", S_IFREG | 0644, "x", 1, 2, 5),
                       member("d", S_IFDIR | 0700, "", 2, 1, 2000), member("g", S_IFDIR | 0755, "", 2, 3),
                       member("g", S_IFREG | 0600, "now a file", 1, 4)});
    EXPECT_EQ(unpack(a), nullptr);
    EXPECT_EQ(vfs_tree["d"]->mtime, 2000);
    EXPECT_EQ(vfs_tree["d"]->mode, (unsigned)(S_IFDIR | 0700));
    ASSERT_TRUE(vfs_tree.count("g"));
    EXPECT_EQ(vfs_tree["g"]->mode, (unsigned)(S_IFREG | 0600));
    EXPECT_EQ(vfs_tree["g"]->data, "now a file");

    // a hard link given twice: one inode, the second copy written through
    // the link without truncating
    bytes h = archive({member("a", S_IFREG | 0644, "first", 2, 9), member("b", S_IFREG | 0644, "SECOND!", 2, 9)});
    EXPECT_EQ(unpack(h), nullptr);
    EXPECT_EQ(vfs_tree["a"], vfs_tree["b"]);
    EXPECT_EQ(vfs_tree["a"]->data, "SECOND!");

    // a name of 4097 bytes is skipped, the next member still unpacks
    std::string longname(4096, 'n');
    bytes l = archive({member(longname, S_IFREG | 0644, "data"), member("ok", S_IFREG | 0644, "fine")});
    EXPECT_EQ(unpack(l), nullptr);
    EXPECT_EQ(vfs_tree.count(longname), 0u);
    EXPECT_EQ(vfs_tree["ok"]->data, "fine");

    // a name whose size does not cover its NUL
    bytes nonul = archive({member("abc", S_IFREG | 0644, "z", 1, 1, 0, "070701", 2)});
    EXPECT_STREQ(unpack(nonul), "malformed archive");

    // an archive that ends inside a file's data: what arrived stays and the
    // file is closed
    bytes cutfile = archive({member("c", S_IFREG | 0644, "0123456789")});
    cutfile.resize(112 + 4);
    EXPECT_EQ(unpack(cutfile), nullptr);
    ASSERT_TRUE(vfs_tree.count("c"));
    EXPECT_EQ(vfs_tree["c"]->data, "0123");
    EXPECT_EQ(vfs_open_files, 0);

    // padding that leaves a later archive off the 4-byte grid
    bytes pad = archive({member("p", S_IFREG | 0644, "1")});
    pad.push_back(0);
    bytes second = archive({member("q", S_IFREG | 0644, "2")});
    pad.insert(pad.end(), second.begin(), second.end());
    EXPECT_STREQ(unpack(pad), "broken padding");
}

// A member that is skipped (here: its name is too long) whose header
// arrives split over two pieces of decompressor output: the members after
// it still unpack. The pieces of the gzip decoder are 32 KB, so the header
// is placed at each 4-byte step across that boundary.
TEST(Initramfs, SkippedMemberWithSplitHeader)
{
    std::string longname(4096, 'n');
    for (unsigned at = 32768 - 112; at <= 32768; at += 4) {
        // "pad" takes a 116-byte header and name area, then its data
        bytes a = archive({member("pad", S_IFREG | 0644, std::string(at - 116, 'p')),
                           member(longname, S_IFREG | 0644, "data"), member("ok", S_IFREG | 0644, "fine")});
        EXPECT_EQ(unpack(pipe_through("gzip -c", a)), nullptr) << at;
        EXPECT_EQ(vfs_tree.count(longname), 0u) << at;
        ASSERT_TRUE(vfs_tree.count("ok")) << at;
        EXPECT_EQ(vfs_tree["ok"]->data, "fine") << at;
    }
}

TEST(Initramfs, BuiltinArchive)
{
    vfs_reset();
    EXPECT_EQ(unpack_builtin_archive(), nullptr);
    host_log_take();
    ASSERT_TRUE(vfs_tree.count("dev/console"));
    EXPECT_EQ(vfs_tree["dev/console"]->mode, (unsigned)(S_IFCHR | 0600));
    EXPECT_EQ(vfs_tree["dev/console"]->rdev, (unsigned)MKDEV(5, 1));
    EXPECT_EQ(vfs_tree["root"]->mode, (unsigned)(S_IFDIR | 0700));
    EXPECT_EQ(vfs_tree["dev"]->mode, (unsigned)(S_IFDIR | 0755));
}

} // namespace

// The page allocator's side of freeing the disk: the ranges handed back.
static std::vector<std::pair<unsigned long, unsigned long>> freed_ranges;
void free_initrd_mem(unsigned long start, unsigned long end) { freed_ranges.push_back({start, end}); }

// The memory report; the page allocator's own is tested with it.
void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx)
{
    fputs("Mem-Info:\n", stderr);
}

namespace {

TEST(Initramfs, FreeingKeepsTheCrashKernelReserve)
{
    constexpr unsigned long P = 4096;
    struct {
        const char *name;
        unsigned long disk_start, disk_end; // pages of the buffer
        unsigned long crash_start, crash_end;
        bool overlaps;
        std::vector<std::pair<unsigned long, unsigned long>> freed; // pages
    } cases[] = {
        {"no reserve", 1, 5, 0, 0, false, {{1, 5}}},
        {"reserve above", 1, 5, 5, 7, false, {{1, 5}}},
        {"reserve below", 3, 5, 1, 3, false, {{3, 5}}},
        {"reserve inside", 0, 8, 2, 4, true, {{0, 2}, {4, 8}}},
        {"reserve over the start", 2, 6, 1, 3, true, {{3, 6}}},
        {"reserve over the end", 2, 6, 5, 8, true, {{2, 5}}},
        {"reserve covers the disk", 2, 6, 1, 7, true, {}},
        {"same bounds", 2, 6, 2, 6, true, {}},
    };
    std::vector<unsigned char> mem(8 * P);
    auto va = [&](unsigned long pg) { return (unsigned long)mem.data() + pg * P; };
    for (auto &c : cases) {
        std::fill(mem.begin(), mem.end(), 0xaa);
        freed_ranges.clear();
        unsigned long cs = c.crash_end ? va(c.crash_start) : 0, ce = c.crash_end ? va(c.crash_end) : 0;
        EXPECT_EQ(free_initrd_outside(va(c.disk_start), va(c.disk_end), cs, ce), c.overlaps) << c.name;
        std::vector<std::pair<unsigned long, unsigned long>> want;
        for (auto [a, b] : c.freed)
            want.push_back({va(a), va(b)});
        EXPECT_EQ(freed_ranges, want) << c.name;
        // an overlapping disk is zeroed whole, nothing outside it is touched;
        // a disk that is freed whole is left to the page allocator
        for (unsigned long i = 0; i < mem.size(); i++) {
            bool in_disk = i >= c.disk_start * P && i < c.disk_end * P;
            ASSERT_EQ(mem[i], c.overlaps && in_disk ? 0 : 0xaa) << c.name << " byte " << i;
        }
    }
}

TEST(InitramfsDeathTest, AllocationFailurePanicsAfterTheMemoryReport)
{
    bytes data = archive({member("f", S_IFREG | 0644, "x")});
    EXPECT_DEATH(
        {
            vfs_reset();
            host_fail_allocations_after(0);
            unpack_to_rootfs((char *)data.data(), data.size());
        },
        "Mem-Info:\n(.|\n)*panic: can't allocate buffers");
}

TEST(RootDevice, Names)
{
    struct {
        const char *name;
        unsigned devt;
    } cases[] = {
        {"/dev/nfs", MKDEV(0, 255)},     {"/dev/cifs", MKDEV(0, 254)}, {"/dev/ram", MKDEV(1, 0)},
        {"8:1", MKDEV(8, 1)},            {"801", MKDEV(8, 1)},         {"8:1:5", MKDEV(8, 1)},
        {"8:1x", 0},                     {"801g", 0},                  {"4096:0", 0},
        {"/dev/sda1", MKDEV(8, 1)},      {"/dev/sda10", MKDEV(8, 10)}, {"/dev/sda01", 0},
        {"/dev/mmcblk0p2", MKDEV(179, 2)}, {"/dev/md/0", MKDEV(9, 0)},  {"/dev/123", 0},
        {"/dev/abcdefghijklmnopqrstuvwxyzabcdef", 0},
        {"8:1:5:", MKDEV(8, 1)},         {"8:1:5:x", 0},               {"8:1:5x", MKDEV(8, 1)},
        {"4095:1048575", (unsigned)MKDEV(4095, 1048575)}, {"1:1048576", 0},     {"8:-1", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(name_to_dev_t(c.name), c.devt) << c.name;

    root_wait_flag = 1;
    EXPECT_EQ(name_to_dev_t("PARTUUID="), 0u);
    EXPECT_EQ(root_wait_flag, 0);
    std::string log = host_log_take();
    EXPECT_NE(log.find("VFS: PARTUUID= is invalid."), std::string::npos);
    EXPECT_NE(log.find("Disabling rootwait; root= is invalid."), std::string::npos);
    EXPECT_EQ(name_to_dev_t("PARTUUID=abcd/PARTNROFF=1x"), 0u);
    host_log_take();
}

// The old-style RAM disk is never loaded, but its node is made unless
// "noinitrd" was given, and an image left in the initial root is removed.
TEST(RootDevice, InitrdLoadMakesTheNodeAndDropsTheImage)
{
    for (int wanted : {1, 0}) {
        vfs_reset();
        ASSERT_EQ(init_mkdir("dev", 0755), 0);
        ASSERT_EQ(init_mknod("initrd.image", S_IFREG | 0644, 0), 0);
        initrd_node_wanted = wanted;
        EXPECT_FALSE(initrd_load());
        EXPECT_EQ(vfs_tree.count("initrd.image"), 0u);
        ASSERT_EQ(vfs_tree.count("dev/ram"), (size_t)wanted);
        if (wanted) {
            EXPECT_EQ(vfs_tree["dev/ram"]->mode, (unsigned)(S_IFBLK | 0600));
            EXPECT_EQ(vfs_tree["dev/ram"]->rdev, (unsigned)MKDEV(1, 0));
        }
    }
    initrd_node_wanted = 1;
}

} // namespace
