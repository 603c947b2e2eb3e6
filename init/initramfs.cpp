// Fills the initial root file system from newc cpio archives: the small one
// built into the image, then the initial RAM disk. Archives may be
// concatenated, padded with NUL bytes and compressed member by member.
#include <ovrel/decompress/generic.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/fs.h>
#include <ovrel/init.h>
#include <ovrel/initrd.h>
#include <ovrel/kernel.h>
#include <ovrel/list.h>
#include <ovrel/mm.h>
#include <ovrel/panic.h>
#include <ovrel/printk.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>

#define N_ALIGN(len) ((((len) + 1) & ~3) + 2)
#define PATH_MAX 4096
#define HEADER_SIZE 110

// Unpacker state: one unpacking runs at a time (the asynchronous work item
// at boot), so it lives in file-scope variables.
static const char *message __initdata;
static char *header_buf __initdata, *symlink_buf __initdata, *name_buf __initdata;
static char *victim __initdata;
static unsigned long byte_count __initdata;
static unsigned long this_header __initdata, next_header __initdata;
static char *collected __initdata;
static long remains __initdata;
static char *collect __initdata;

static struct file *wfile __initdata;
static loff_t wfile_pos __initdata;
static u32 io_csum __initdata;
static bool csum_present __initdata;

static unsigned long ino __initdata, major __initdata, minor __initdata, nlink __initdata;
static umode_t mode __initdata;
static unsigned long body_len __initdata, name_len __initdata;
static uid_t uid __initdata;
static gid_t gid __initdata;
static unsigned rdev __initdata;
static u32 hdr_csum __initdata;
static time64_t mtime __initdata;

enum state_t { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };
static state_t state __initdata, next_state __initdata;

static void __init error(const char *x)
{
    if (!message)
        message = x;
}

// Allocation failures of the unpacker are fatal; the memory report says
// where the memory went.
static void __init panic_show_mem(const char *msg)
{
    show_mem();
    panic("%s", msg);
}

// --- hard links -----------------------------------------------------------

struct hash {
    int ino, minor, major;
    umode_t mode;
    struct hash *next;
    char name[N_ALIGN(PATH_MAX)];
};
static struct hash *head[32] __initdata;

static inline int hash(int major, int minor, int ino)
{
    unsigned long tmp = ino + minor + (major << 3);
    tmp += tmp >> 5;
    return tmp & 31;
}

// Answers the first name of the inode when this member is another link to
// it (or null, after recording the member as a link candidate).
static char *__init find_link(int major, int minor, int ino, umode_t mode, char *name)
{
    struct hash **p, *q;
    for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
        if ((*p)->ino != ino)
            continue;
        if ((*p)->minor != minor)
            continue;
        if ((*p)->major != major)
            continue;
        if (((*p)->mode ^ mode) & S_IFMT)
            continue;
        return (*p)->name;
    }
    q = (struct hash *)kmalloc(sizeof(struct hash), GFP_KERNEL);
    if (!q)
        panic_show_mem("can't allocate link hash entry");
    q->major = major;
    q->minor = minor;
    q->ino = ino;
    q->mode = mode;
    strcpy(q->name, name);
    q->next = nullptr;
    *p = q;
    return nullptr;
}

static void __init free_hash(void)
{
    struct hash **p, *q;
    for (p = head; p < head + 32; p++) {
        while (*p) {
            q = *p;
            *p = q->next;
            kfree(q);
        }
    }
}

// --- directory times ------------------------------------------------------

// Directory times are set at the end: creating entries inside a directory
// would change them again.
struct dir_entry {
    struct list_head list;
    time64_t mtime;
    char name[];
};
static LIST_HEAD(dir_list);

static void __init dir_add(const char *name, time64_t mtime)
{
    size_t nlen = strlen(name) + 1;
    struct dir_entry *de = (struct dir_entry *)kmalloc(sizeof(struct dir_entry) + nlen, GFP_KERNEL);
    if (!de)
        panic_show_mem("can't allocate dir_entry buffer");
    INIT_LIST_HEAD(&de->list);
    strscpy(de->name, name, nlen);
    de->mtime = mtime;
    list_add_tail(&de->list, &dir_list);
}

static void __init do_utime(const char *filename, time64_t mtime)
{
    struct timespec64 t[2] = {{mtime, 0}, {mtime, 0}};
    init_utimes(filename, t);
}

static void __init dir_utime(void)
{
    struct dir_entry *de, *tmp;
    list_for_each_entry_safe(de, tmp, &dir_list, list) {
        list_del(&de->list);
        do_utime(de->name, de->mtime);
        kfree(de);
    }
}

// --- the header -----------------------------------------------------------

// Each field is hexadecimal up to its first non-hexadecimal character.
static unsigned long __init parse_hex8(const char *s)
{
    unsigned long v = 0;
    for (int i = 0; i < 8; i++) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * 16 + d;
    }
    return v;
}

static void __init parse_header(char *s)
{
    unsigned long parsed[13];
    for (int i = 0; i < 13; i++, s += 8)
        parsed[i] = parse_hex8(s + 6);
    ino = parsed[0];
    mode = (umode_t)parsed[1];
    uid = parsed[2];
    gid = parsed[3];
    nlink = parsed[4];
    mtime = parsed[5];
    body_len = parsed[6];
    major = parsed[7];
    minor = parsed[8];
    rdev = MKDEV((unsigned)parsed[9] & 0xfff, (unsigned)parsed[10] & MINORMASK);
    name_len = parsed[11];
    hdr_csum = (u32)parsed[12];
}

// --- the state machine ----------------------------------------------------

static inline void __init eat(unsigned n)
{
    victim += n;
    this_header += n;
    byte_count -= n;
}

static void __init read_into(char *buf, unsigned size, state_t next)
{
    if (byte_count >= size) {
        collected = victim;
        eat(size);
        state = next;
    } else {
        collect = collected = buf;
        remains = size;
        next_state = next;
        state = Collect;
    }
}

static int __init do_start(void)
{
    read_into(header_buf, HEADER_SIZE, GotHeader);
    return 0;
}

static int __init do_collect(void)
{
    unsigned long n = remains;
    if (byte_count < n)
        n = byte_count;
    memcpy(collect, victim, n);
    eat(n);
    collect += n;
    if ((remains -= n) != 0)
        return 1;
    state = next_state;
    return 0;
}

static int __init do_header(void)
{
    if (!memcmp(collected, "070701", 6)) {
        csum_present = false;
    } else if (!memcmp(collected, "070702", 6)) {
        csum_present = true;
    } else {
        if (memcmp(collected, "070707", 6) == 0)
            error("incorrect cpio method used: use -H newc option");
        else
            error("no cpio magic");
        return 1;
    }
    parse_header(collected);
    next_header = this_header + N_ALIGN(name_len) + body_len;
    next_header = (next_header + 3) & ~3;
    // a member skipped from here is followed by the gap before the next
    // header (a header collected in pieces left GotHeader as follow-up)
    state = SkipIt;
    next_state = Reset;
    if (name_len <= 0 || name_len > PATH_MAX)
        return 0;
    if (S_ISLNK(mode)) {
        if (body_len > PATH_MAX)
            return 0;
        collect = collected = symlink_buf;
        remains = N_ALIGN(name_len) + body_len;
        next_state = GotSymlink;
        state = Collect;
        return 0;
    }
    if (S_ISREG(mode) || !body_len)
        read_into(name_buf, N_ALIGN(name_len), GotName);
    return 0;
}

static int __init do_skip(void)
{
    if (this_header + byte_count < next_header) {
        eat(byte_count);
        return 1;
    }
    eat(next_header - this_header);
    state = next_state;
    return 0;
}

static int __init do_reset(void)
{
    while (byte_count && *victim == '\0')
        eat(1);
    if (byte_count && (this_header & 3))
        error("broken padding");
    return 1;
}

// Removes an existing entry of a different file type.
static void __init clean_path(char *path, umode_t fmode)
{
    struct kstat st;
    if (!init_stat(path, &st, AT_SYMLINK_NOFOLLOW) && (st.mode ^ fmode) & S_IFMT) {
        if (S_ISDIR(st.mode))
            init_rmdir(path);
        else
            init_unlink(path);
    }
}

// Makes the name a hard link when an earlier member had the same inode;
// answers 1 when it did, -1 when linking failed (the member is skipped).
static int __init maybe_link(void)
{
    if (nlink >= 2) {
        char *old = find_link(major, minor, ino, mode, collected);
        if (old) {
            clean_path(collected, 0);
            return (init_link(old, collected) < 0) ? -1 : 1;
        }
    }
    return 0;
}

static int __init do_name(void)
{
    state = SkipIt;
    next_state = Reset;

    // name_len > 0 && name_len <= PATH_MAX checked in do_header
    if (collected[name_len - 1] != '\0') {
        pr_err("initramfs name without nulterm: %.*s\n", (int)name_len, collected);
        error("malformed archive");
        return 1;
    }
    if (strcmp(collected, "TRAILER!!!") == 0) {
        free_hash();
        return 0;
    }
    clean_path(collected, mode);
    if (S_ISREG(mode)) {
        int ml = maybe_link();
        if (ml >= 0) {
            int openflags = O_WRONLY | O_CREAT;
            if (ml != 1)
                openflags |= O_TRUNC;
            wfile = filp_open(collected, openflags, mode);
            if (IS_ERR(wfile))
                return 0;
            wfile_pos = 0;
            io_csum = 0;
            // the name must outlive the input buffer while the data arrive
            if (collected != name_buf) {
                memcpy(name_buf, collected, name_len);
                collected = name_buf;
            }

            vfs_fchown(wfile, uid, gid);
            vfs_fchmod(wfile, mode);
            state = CopyFile;
        }
    } else if (S_ISDIR(mode)) {
        init_mkdir(collected, mode);
        init_chown(collected, uid, gid, 0);
        init_chmod(collected, mode);
        dir_add(collected, mtime);
    } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        if (maybe_link() == 0) {
            init_mknod(collected, mode, new_encode_dev(rdev));
            init_chown(collected, uid, gid, 0);
            init_chmod(collected, mode);
            do_utime(collected, mtime);
        }
    }
    return 0;
}

static ssize_t __init xwrite(struct file *file, const unsigned char *p, size_t count, loff_t *pos)
{
    ssize_t out = 0;

    // sys_write only can write MAX_RW_COUNT aka 2G-4K bytes at most
    while (count) {
        ssize_t rv = kernel_write(file, p, count, pos);
        if (rv < 0) {
            if (rv == -EINTR || rv == -EAGAIN)
                continue;
            return out ? out : rv;
        } else if (rv == 0) {
            break;
        }
        if (csum_present) {
            for (ssize_t i = 0; i < rv; i++)
                io_csum += p[i];
        }
        p += rv;
        out += rv;
        count -= rv;
    }
    return out;
}

static int __init do_copy(void)
{
    if (byte_count >= body_len) {
        if (xwrite(wfile, (unsigned char *)victim, body_len, &wfile_pos) != (ssize_t)body_len)
            error("write error");

        // the name still holds the member's path
        do_utime(collected, mtime);
        fput(wfile);
        if (csum_present && io_csum != hdr_csum)
            error("bad data checksum");
        eat(body_len);
        state = SkipIt;
        return 0;
    }
    if (xwrite(wfile, (unsigned char *)victim, byte_count, &wfile_pos) != (ssize_t)byte_count)
        error("write error");
    body_len -= byte_count;
    eat(byte_count);
    return 1;
}

static int __init do_symlink(void)
{
    if (collected[name_len - 1] != '\0') {
        pr_err("initramfs symlink without nulterm: %.*s\n", (int)name_len, collected);
        error("malformed archive");
        return 1;
    }
    collected[N_ALIGN(name_len) + body_len] = '\0';
    clean_path(collected, 0);
    init_symlink(collected + N_ALIGN(name_len), collected);
    init_chown(collected, uid, gid, AT_SYMLINK_NOFOLLOW);
    do_utime(collected, mtime);
    state = SkipIt;
    next_state = Reset;
    return 0;
}

static int (*const actions[])(void) __initconst = {
    [Start] = do_start,   [Collect] = do_collect,   [GotHeader] = do_header,
    [SkipIt] = do_skip,   [GotName] = do_name,      [CopyFile] = do_copy,
    [GotSymlink] = do_symlink, [Reset] = do_reset,
};

static long __init write_buffer(char *buf, unsigned long len)
{
    byte_count = len;
    victim = buf;

    while (!actions[state]())
        ;
    return len - byte_count;
}

static long __init flush_buffer(void *bufv, unsigned long len)
{
    char *buf = (char *)bufv;
    long written;
    long origLen = len;
    if (message)
        return -1;
    while ((written = write_buffer(buf, len)) < (long)len && !message) {
        char c = buf[written];
        if (c == '0') {
            buf += written;
            len -= written;
            state = Start;
        } else if (c == 0) {
            buf += written;
            len -= written;
            state = Reset;
        } else {
            error("junk within compressed archive");
        }
    }
    return origLen;
}

static unsigned long my_inptr __initdata; // index of next byte to be processed in inbuf

static void __init decompress_error(const char *x) { error(x); }

// Unpacks one buffer of (possibly compressed) archives; answers null or
// the first error message.
const char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
    long written;
    decompress_fn decompress;
    const char *compress_name;
    static __initdata char msg_buf[64];

    header_buf = (char *)kmalloc(HEADER_SIZE, GFP_KERNEL);
    symlink_buf = (char *)kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL);
    name_buf = (char *)kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL);

    if (!header_buf || !symlink_buf || !name_buf)
        panic_show_mem("can't allocate buffers");

    state = Start;
    this_header = 0;
    message = nullptr;
    while (!message && len) {
        loff_t saved_offset = this_header;
        if (*buf == '0' && !(this_header & 3)) {
            state = Start;
            written = write_buffer(buf, len);
            buf += written;
            len -= written;
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            this_header++;
            continue;
        }
        this_header = 0;
        my_inptr = 0;
        decompress = decompress_method((unsigned char *)buf, len, &compress_name);
        pr_debug("Detected %s compressed data\n", compress_name);
        if (decompress) {
            long res = decompress((unsigned char *)buf, len, nullptr, flush_buffer, nullptr,
                                  (long *)&my_inptr, decompress_error);
            if (res)
                error("decompressor failed");
        } else if (compress_name) {
            if (!message) {
                snprintf(msg_buf, sizeof msg_buf, "compression method %s not configured",
                         compress_name);
                message = msg_buf;
            }
        } else {
            error("invalid magic at start of compressed archive");
        }
        if (state != Reset)
            error("junk at the end of compressed archive");
        this_header = saved_offset + my_inptr;
        // a failed decoder may not say how far it got
        if (my_inptr > len || (!my_inptr && !message))
            my_inptr = len;
        buf += my_inptr;
        len -= my_inptr;
    }
    dir_utime();
    // an error, or the end of the data, can stop the archive between a
    // member and its trailer, or inside a file's data
    free_hash();
    if (state == CopyFile) {
        fput(wfile);
        state = Reset;
    }
    kfree(name_buf);
    kfree(symlink_buf);
    kfree(header_buf);
    return message;
}

// --- the built-in archive -------------------------------------------------

// One newc member with no data: header, name and padding.
struct builtin_cpio {
    char bytes[512];
    unsigned len;
    constexpr void put_hex8(unsigned long v)
    {
        for (int i = 7; i >= 0; i--)
            bytes[len + 7 - i] = "0123456789ABCDEF"[(v >> (4 * i)) & 15];
        len += 8;
    }
    constexpr void member(const char *name, unsigned long fmode, unsigned rmajor, unsigned rminor)
    {
        const char *magic = "070701";
        for (int i = 0; i < 6; i++)
            bytes[len++] = magic[i];
        unsigned long nsize = 0;
        while (name[nsize])
            nsize++;
        nsize++;
        unsigned long fields[13] = {0, fmode, 0, 0, 1, 0, 0, 0, 0, rmajor, rminor, nsize, 0};
        for (unsigned long f : fields)
            put_hex8(f);
        for (unsigned long i = 0; i < nsize; i++)
            bytes[len++] = name[i];
        while (len & 3)
            bytes[len++] = 0;
    }
    constexpr builtin_cpio() : bytes(), len(0)
    {
        member("dev", 040755, 0, 0);
        member("dev/console", 020600, 5, 1);
        member("root", 040700, 0, 0);
        member("TRAILER!!!", 0, 0, 0);
    }
};
static constexpr builtin_cpio builtin_archive_image;
static_assert(builtin_archive_image.len <= 512);

// Unpacks the built-in archive (the nodes every boot needs).
const char *__init unpack_builtin_archive(void)
{
    static char copy[sizeof(builtin_archive_image.bytes)] __initdata;
    memcpy(copy, builtin_archive_image.bytes, sizeof(copy));
    return unpack_to_rootfs(copy, sizeof(copy));
}

// Gives back the memory of the disk [start, end) except what lies in the
// crash-kernel reserve [crash_start, crash_end) (end exclusive; equal bounds
// when there is no reserve). A disk that overlaps the reserve is zeroed
// whole first: a crash kernel is later loaded into the reserve and must not
// find the disk's bytes there, and the reserve's pages never reach the
// page allocator. Answers whether the disk overlapped the reserve.
bool __init free_initrd_outside(unsigned long start, unsigned long end, unsigned long crash_start,
                                unsigned long crash_end)
{
    if (crash_start >= crash_end || start >= crash_end || end <= crash_start) {
        free_initrd_mem(start, end);
        return false;
    }
    memset((void *)start, 0, end - start);
    if (start < crash_start)
        free_initrd_mem(start, crash_start);
    if (end > crash_end)
        free_initrd_mem(crash_end, end);
    return true;
}

#ifndef VMOVREL_HOST
// --- boot-time driver: reservation, options, the asynchronous unpacking ---
#include <ovrel/async.h>
#include <ovrel/umh.h>
#include <ovrel/cmdline.h>
#include <ovrel/crash_core.h>
#include <ovrel/kstrtox.h>
#include <ovrel/memblock.h>
#include <ovrel/of_fdt.h>

// Services of the memory and deferred-work subsystems used here.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void *phys_to_virt(phys_addr_t phys);
phys_addr_t virt_to_phys(const void *virt);
void task_work_run(void);

unsigned long initrd_start, initrd_end;
bool initrd_below_start_ok;
static int do_retain_initrd __initdata;
static bool initramfs_async = true;
static async_cookie_t initramfs_cookie;
// The unpacking is waited for on its own, not by every global wait.
static ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);

static int __init retain_initrd_param(char *str)
{
    if (*str)
        return 0;
    do_retain_initrd = 1;
    return 1;
}
__setup("retain_initrd", retain_initrd_param);

static int __init keepinitrd_setup(char *__unused)
{
    do_retain_initrd = 1;
    return 1;
}
__setup("keepinitrd", keepinitrd_setup);

static int __init initramfs_async_setup(char *str)
{
    bool v;
    if (kstrtobool(str, &v) == 0)
        initramfs_async = v;
    return 1;
}
__setup("initramfs_async=", initramfs_async_setup);

// "initrd=" and "initrdmem=": start and size in memory-size syntax.
static int __init early_initrdmem(char *p)
{
    phys_addr_t start;
    unsigned long size;
    char *endp;

    start = memparse(p, &endp);
    if (*endp == ',') {
        size = memparse(endp + 1, nullptr);
        phys_initrd_start = start;
        phys_initrd_size = size;
    }
    return 0;
}
early_param("initrdmem", early_initrdmem);

static int __init early_initrd(char *p)
{
    return early_initrdmem(p);
}
early_param("initrd", early_initrd);

void __init reserve_initrd_mem(void)
{
    phys_addr_t start;
    unsigned long size;

    // Ignore the virtual address computed during device tree parsing
    initrd_start = initrd_end = 0;

    if (!phys_initrd_size)
        return;
    // Round the memory region to page boundaries as per free_initrd_mem()
    start = round_down(phys_initrd_start, PAGE_SIZE);
    size = phys_initrd_size + (phys_initrd_start - start);
    size = round_up(size, PAGE_SIZE);

    if (!memblock_is_region_memory(start, size)) {
        pr_err("INITRD: 0x%08llx+0x%08lx is not a memory region", (unsigned long long)start, size);
        goto disable;
    }
    if (memblock_is_region_reserved(start, size)) {
        pr_err("INITRD: 0x%08llx+0x%08lx overlaps in-use memory region\n",
               (unsigned long long)start, size);
        goto disable;
    }
    memblock_reserve(start, size);
    // Now convert initrd to virtual addresses
    initrd_start = (unsigned long)phys_to_virt(phys_initrd_start);
    initrd_end = initrd_start + phys_initrd_size;
    initrd_below_start_ok = 1;
    return;
disable:
    pr_cont(" - disabling initrd\n");
    initrd_start = 0;
    initrd_end = 0;
}

void __init __weak free_initrd_mem(unsigned long start, unsigned long end)
{
    unsigned long aligned_start = ALIGN_DOWN(start, PAGE_SIZE);
    unsigned long aligned_end = ALIGN(end, PAGE_SIZE);
    memblock_free((void *)aligned_start, aligned_end - aligned_start);
    // the reservation covered the partly used pages at both ends whole:
    // they go back too, or nothing would ever free them
    free_reserved_area((void *)aligned_start, (void *)aligned_end, 0xcc, "initrd");
}

static void __init do_populate_rootfs(void *unused, async_cookie_t cookie)
{
    // Load the built-in initramfs
    const char *err = unpack_builtin_archive();
    if (err)
        panic_show_mem(err); // Failed to decompress INTERNAL initramfs

    if (!initrd_start)
        goto done;

    printk(KERN_INFO "Trying to unpack rootfs image as initramfs...\n");
    err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start);
    if (err)
        printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);

    if (!do_retain_initrd && initrd_start) {
        unsigned long crash_start = 0, crash_end = 0;
        if (crash_region.end) {
            crash_start = (unsigned long)phys_to_virt(crash_region.start);
            crash_end = (unsigned long)phys_to_virt(crash_region.end) + 1;
        }
        free_initrd_outside(initrd_start, initrd_end, crash_start, crash_end);
    }
done:
    initrd_start = 0;
    initrd_end = 0;

    flush_delayed_fput();
    task_work_run();
}

void wait_for_initramfs(void)
{
    if (!initramfs_cookie) {
        // something before the root-file-system init calls wants files
        pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
        return;
    }
    async_synchronize_cookie_domain(initramfs_cookie + 1, &initramfs_domain);
}

int __init populate_rootfs(void)
{
    initramfs_cookie = async_schedule_node_domain(do_populate_rootfs, nullptr, NUMA_NO_NODE,
                                                  &initramfs_domain);
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    if (!initramfs_async)
        wait_for_initramfs();
    return 0;
}
rootfs_initcall(populate_rootfs);
#endif
