/*
 * Keeps a file tree in one map from cleaned-up path to shared node and answers the boot-time file
 * calls from it. Calls that take a path clean it with norm, then find the node or add one through
 * create, which wants the parent directory to exist already. An open file holds the node and not
 * its path, so writes and ownership changes through it work whatever happens to the name. Failures
 * are negative error numbers, which filp_open wraps in its pointer. vfs_reset comes before each
 * unpacking, since it empties the tree and enters the root under the empty path.
 */
#include "initramfs_vfs.h"
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fs.h>
#include <ovrel/init_syscalls.h>

std::map<std::string, std::shared_ptr<vfs_node>> vfs_tree;
// Handles given out by filp_open and not yet returned to fput; tests expect 0 after unpacking,
// also when an archive is cut short.
int vfs_open_files;

// The open-file handle of this double; the unpacker only passes the
// kernel's file pointer around, so it stands for one of these.
struct host_file {
    // Shared ownership keeps the node alive after its last name is unlinked.
    std::shared_ptr<vfs_node> node;
};
// Valid just for pointers that filp_open made, not for its error pointers.
static host_file *H(struct file *f) { return reinterpret_cast<host_file *>(f); }

// Gives the map key: "./etc/deep/" and "/etc/deep" both become "etc/deep", while ".", "/" and "./"
// become "", the root. Double slashes and ".." inside a path are left as they are.
static std::string norm(const char *p)
{
    std::string s(p);
    while (s.rfind("./", 0) == 0)
        s = s.substr(2);
    while (!s.empty() && s[0] == '/')
        s = s.substr(1);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    if (s == ".")
        s = "";
    return s;
}

static bool parent_is_dir(const std::string &s)
{
    // A name without a slash lies directly in the root, which is taken to exist.
    size_t slash = s.rfind('/');
    if (slash == std::string::npos)
        return true;
    auto it = vfs_tree.find(s.substr(0, slash));
    return it != vfs_tree.end() && S_ISDIR(it->second->mode);
}

void vfs_reset()
{
    vfs_tree.clear();
    auto root = std::make_shared<vfs_node>();
    root->mode = S_IFDIR | 0755;
    vfs_tree[""] = root;
    vfs_open_files = 0;
}

// Takes the mode with its type bits. A missing parent and a parent that is no directory both give
// -ENOENT, and out is set on success alone.
static int create(const char *path, unsigned mode, std::shared_ptr<vfs_node> *out = nullptr)
{
    std::string s = norm(path);
    if (vfs_tree.count(s))
        return -EEXIST;
    if (!parent_is_dir(s))
        return -ENOENT;
    auto n = std::make_shared<vfs_node>();
    n->mode = mode;
    vfs_tree[s] = n;
    if (out)
        *out = n;
    return 0;
}

// Symbolic links are not followed, so owner and time changes land on the link's own node.
static std::shared_ptr<vfs_node> lookup(const char *path)
{
    auto it = vfs_tree.find(norm(path));
    return it == vfs_tree.end() ? nullptr : it->second;
}

int init_mkdir(const char *pathname, umode_t mode) { return create(pathname, S_IFDIR | (mode & 07777)); }

int init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
    std::shared_ptr<vfs_node> n;
    int r = create(filename, mode, &n);
    // The number arrives in the system call's encoding and is stored decoded, so that it compares
    // equal to MKDEV values.
    if (!r)
        n->rdev = new_decode_dev(dev);
    return r;
}

int init_symlink(const char *oldname, const char *newname)
{
    std::shared_ptr<vfs_node> n;
    int r = create(newname, S_IFLNK | 0777, &n);
    if (!r)
        n->data = oldname;
    return r;
}

int init_link(const char *oldname, const char *newname)
{
    auto old = lookup(oldname);
    std::string s = norm(newname);
    if (!old)
        return -ENOENT;
    if (vfs_tree.count(s))
        return -EEXIST;
    // Both names now hold one node, so data, mode and owner changed through either show in both.
    vfs_tree[s] = old;
    return 0;
}

int init_unlink(const char *pathname)
{
    auto n = lookup(pathname);
    if (!n)
        return -ENOENT;
    if (S_ISDIR(n->mode))
        return -EISDIR;
    // Drops this name alone; the node lives on while another link or an open file holds it.
    vfs_tree.erase(norm(pathname));
    return 0;
}

int init_rmdir(const char *pathname)
{
    std::string s = norm(pathname);
    auto n = lookup(pathname);
    if (!n)
        return -ENOENT;
    if (!S_ISDIR(n->mode))
        return -ENOTDIR;
    // A child's key starts with the directory's path and a slash. The slash keeps "ab" from
    // counting as a child of "a".
    for (auto &e : vfs_tree)
        if (e.first.rfind(s + "/", 0) == 0)
            return -ENOTEMPTY;
    vfs_tree.erase(s);
    return 0;
}

int init_chown(const char *filename, uid_t user, gid_t group, int flags)
{
    auto n = lookup(filename);
    if (!n)
        return -ENOENT;
    n->uid = user;
    n->gid = group;
    return 0;
}

int init_chmod(const char *filename, umode_t mode)
{
    auto n = lookup(filename);
    if (!n)
        return -ENOENT;
    // The file type bits stay; just the 12 permission bits are replaced.
    n->mode = (n->mode & S_IFMT) | (mode & 07777);
    return 0;
}

int init_utimes(const char *filename, struct timespec64 *ts)
{
    auto n = lookup(filename);
    if (!n)
        return -ENOENT;
    n->atime = ts[0].tv_sec;
    n->mtime = ts[1].tv_sec;
    return 0;
}

int init_stat(const char *filename, struct kstat *stat, int flags)
{
    auto n = lookup(filename);
    if (!n)
        return -ENOENT;
    memset(stat, 0, sizeof(*stat));
    stat->mode = n->mode;
    return 0;
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
    auto n = lookup(filename);
    if (!n) {
        if (!(flags & O_CREAT))
            return (struct file *)ERR_PTR(-ENOENT);
        int r = create(filename, S_IFREG | (mode & 07777), &n);
        if (r)
            return (struct file *)ERR_PTR(r);
    } else if (!S_ISREG(n->mode)) {
        return (struct file *)ERR_PTR(-EISDIR);
    }
    // Without O_TRUNC old contents stay, so a second copy through a hard link overwrites from the
    // start and a longer old tail would remain.
    if (flags & O_TRUNC)
        n->data.clear();
    vfs_open_files++;
    return reinterpret_cast<struct file *>(new host_file{n});
}

void fput(struct file *f)
{
    vfs_open_files--;
    delete H(f);
}

ssize_t kernel_write(struct file *f, const void *buf, size_t count, loff_t *pos)
{
    // short writes now and then, as a real file system may do
    size_t n = count > 3000 ? count / 2 : count;
    std::string &d = H(f)->node->data;
    // The file grows when needed, with zeros in any gap, and a write inside it does not shorten
    // it. A caller must loop: 10000 bytes go out as 5000, 2500 and 2500.
    if (d.size() < (size_t)*pos + n)
        d.resize(*pos + n);
    memcpy(&d[*pos], buf, n);
    *pos += n;
    return n;
}

int vfs_fchown(struct file *f, uid_t user, gid_t group)
{
    H(f)->node->uid = user;
    H(f)->node->gid = group;
    return 0;
}

int vfs_fchmod(struct file *f, umode_t mode)
{
    H(f)->node->mode = (H(f)->node->mode & S_IFMT) | (mode & 07777);
    return 0;
}

// fput above closes at once, so no delayed closing is left to wait for.
void flush_delayed_fput(void) {}

// The block layer's searches by partition UUID and label: no disk here has
// either.
dev_t devt_from_partuuid_text(const char *uuid, size_t len, int offset, bool has_offset) { return 0; }
dev_t devt_from_partlabel_text(const char *label) { return 0; }

// The block layer's name lookup, for root device names.
dev_t blk_lookup_devt(const char *name, int part)
{
    // The key "md!0" has "!" where the device path /dev/md/0 has a slash.
    static const std::map<std::string, unsigned> disks = {
        {"sda", MKDEV(8, 0)}, {"sda1", MKDEV(8, 1)}, {"mmcblk0", MKDEV(179, 0)}, {"md!0", MKDEV(9, 0)}};
    auto it = disks.find(name);
    if (it == disks.end())
        return 0;
    // Part 0 means the name itself, so "sda1" comes straight from the table. Part 10 of "sda" is
    // computed as 8:0 + 10, which is 8:10; "sda1" has a non-zero minor and so no parts of its own.
    if (part == 0)
        return it->second;
    // partitions of a whole disk exist up to 15
    return part <= 15 && MINOR(it->second) == 0 ? it->second + part : 0;
}

#include <ovrel/panic.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
// Start-up failures are fatal: a test that reaches one fails loudly.
[[gnu::weak]] void panic(const char *fmt, ...)
{
    va_list a;
    va_start(a, fmt);
    // The death test looks for this text on stderr, so it is written before abort ends the
    // process.
    fputs("panic: ", stderr);
    vfprintf(stderr, fmt, a);
    va_end(a);
    abort();
}
