// The checks block-sharing file systems run before a clone or dedupe,
// applied to real ramfs files: alignment, the source's end, the partial last
// block, overlap within one file, and the byte comparison of a dedupe.
#include <ovrel/ktest.h>
#include <ovrel/remap_range.h>
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/namei.h>
#include <ovrel/dcache.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <uapi/ovrel/fcntl.h>

namespace {
// Creates name holding len bytes of pattern (byte i is i * 13 + seed).
file *remap_make(const char *name, loff_t len, int seed, loff_t differ_from)
{
    file *f = filp_open(name, O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (IS_ERR(f))
        return f;
    char buf[256];
    for (loff_t pos = 0; pos < len;) {
        size_t n = (size_t)min<loff_t>(sizeof(buf), len - pos);
        for (size_t i = 0; i < n; i++)
            buf[i] = (char)((pos + (loff_t)i) * 13 + (pos + (loff_t)i >= differ_from ? seed : 0));
        loff_t p = pos;
        if (kernel_write(f, buf, n, &p) != (ssize_t)n)
            break;
        pos += (loff_t)n;
    }
    return f;
}

void remap_remove(const char *name)
{
    path parent;
    dentry *d = kern_path_locked(name, &parent);
    if (IS_ERR(d))
        return;
    (void)vfs_unlink(&init_user_ns, d_inode(parent.dentry), d, nullptr); // best-effort clean-up
    inode_unlock(d_inode(parent.dentry));
    dput(d);
    path_put(&parent);
}
} // namespace

KTEST(splice_remap_prep_rules)
{
    // a: 10000 bytes; b: 12288 bytes, equal to a below 8192 and different above
    file *a = remap_make("/splice_remap_a", 10000, 0, 1L << 40);
    file *b = remap_make("/splice_remap_b", 12288, 1, 8192);
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    const unsigned int S = REMAP_FILE_CAN_SHORTEN, D = REMAP_FILE_DEDUP;
    struct remap_case {
        bool same_file;
        loff_t pos_in, pos_out, len;
        unsigned int flags;
        int result;
        loff_t len_after;
    } cases[] = {
        {false, 100, 0, 4096, 0, -EINVAL, 4096},      // unaligned source
        {false, 0, 0, 0, 0, -EINVAL, 10000},          // to the end, partial block inside b
        {false, 0, 0, 0, S, 0, 8192},                 // ... shortened to whole blocks
        {false, 0, 4096, 0, 0, 0, 10000},             // partial block past b's end
        {false, 0, 4096, 8192, 0, 0, 8192},           // whole blocks
        {false, 10000, 0, 0, 0, 0, 0},                // at the source's end: nothing
        {false, 12288, 0, 0, 0, -EINVAL, 0},          // past it
        {false, 0, 0, 20000, 0, -EINVAL, 20000},      // longer than the source
        {false, 0, 0, 20000, S, 0, 8192},             // ... shortened
        {true, 0, 4096, 8192, 0, -EINVAL, 8192},      // overlapping in one file
        {true, 0, 8192, 4096, 0, 0, 4096},            // apart in one file
        {false, 0, 0, 8192, D, 0, 8192},              // identical bytes
        {false, 0, 0, 0, D, 0, 0},                    // a dedupe of nothing
        {false, 4096, 4096, 8192, D, -EINVAL, 8192},  // beyond the source's end
        {false, 8192, 8192, 1808, D | S, 0, 0},       // partial block inside b: none left
        {false, 0, 0, 10000, D, -EINVAL, 10000},      // ends inside a block of b
        {false, 0, 0, 10000, D | S, 0, 8192},         // ... shortened
        {false, 4096, 4096, 4096, D, 0, 4096},        // identical second block
        {false, 0, 4096, 8192, D, -EBADE, 8192},      // b differs from 8192
    };
    for (const remap_case &c : cases) {
        loff_t len = c.len;
        int ret = generic_remap_file_range_prep(a, c.pos_in, c.same_file ? a : b, c.pos_out, &len,
                                                c.flags);
        if (ret != c.result || (ret == 0 && len != c.len_after))
            pr_err("ktest: remap %lld -> %lld len %lld flags %u: %d, len %lld\n", c.pos_in,
                   c.pos_out, c.len, c.flags, ret, len);
        KEXPECT(ret == c.result);
        if (ret == 0)
            KEXPECT(len == c.len_after);
    }
    // an immutable destination is refused first
    file_inode(b)->i_flags |= S_IMMUTABLE;
    loff_t len = 4096;
    KEXPECT(generic_remap_file_range_prep(a, 0, b, 0, &len, 0) == -EPERM);
    file_inode(b)->i_flags &= ~S_IMMUTABLE;

    fput(a);
    fput(b);
    remap_remove("/splice_remap_a");
    remap_remove("/splice_remap_b");
}
