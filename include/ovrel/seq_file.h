#pragma once
// Sequential files: an iterator over kernel objects turned into the read
// and llseek operations of a text file. The user's show prints one record
// with the output routines below; the buffer grows when a record does not
// fit, and a seek replays the iterator to the position.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/mutex.h>
#include <ovrel/list.h>

struct seq_operations;
struct file;
struct inode;
struct path;
struct dentry;
struct kiocb;
struct iov_iter;

// One reader's state of a sequential file (the file's private data).
struct seq_file {
    char *buf;
    size_t size;          // bytes of buf: 4096 at first, doubled on overflow
    size_t from;          // next byte of buf to hand out
    size_t count;         // bytes not handed out yet; count == size: overflow
    size_t pad_until;     // column for seq_pad
    loff_t index;         // iterator position
    loff_t read_pos;      // file position buf, from, count, index belong to
    struct mutex lock;    // serialises reads and seeks of this open file
    const seq_operations *op;
    int poll_event;
    const struct file *file; // not counted
    void *private_data;
};

// The iterator: start at a position (null at the end, or an error
// pointer), stop (always after start), next (must advance *pos), show (0
// printed, 1 skip, negative error).
struct seq_operations {
    void *(*start)(seq_file *m, loff_t *pos);
    void (*stop)(seq_file *m, void *v);
    void *(*next)(seq_file *m, void *v, loff_t *pos);
    int (*show)(seq_file *m, void *v);
};

// What start returns to print a header before the first element.
#define SEQ_START_TOKEN ((void *)1)
// What show returns to skip an element.
#define SEQ_SKIP 1
// The largest buffer (the largest read).
#define SEQ_BUF_MAX 0x7ffff000UL

static inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }
// Space left in the buffer and a pointer to it, for direct writers that
// finish with seq_commit (a negative num marks overflow).
static inline size_t seq_get_buf(seq_file *m, char **bufp)
{
    if (m->count < m->size) {
        *bufp = m->buf + m->count;
        return m->size - m->count;
    }
    *bufp = nullptr;
    return 0;
}
static inline void seq_commit(seq_file *m, int num)
{
    if (num < 0)
        m->count = m->size;
    else
        m->count += (size_t)num;
}
static inline void seq_setwidth(seq_file *m, size_t size) { m->pad_until = m->count + size; }

// ---- opening and releasing ----
[[nodiscard]] int seq_open(struct file *file, const seq_operations *op);
int seq_release(struct inode *inode, struct file *file);
[[nodiscard]] int single_open(struct file *file, int (*show)(seq_file *, void *), void *data);
[[nodiscard]] int single_open_size(struct file *file, int (*show)(seq_file *, void *), void *data,
                                   size_t size);
int single_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *file, const seq_operations *ops, int psize);
[[nodiscard]] int seq_open_private(struct file *file, const seq_operations *ops, int psize);
int seq_release_private(struct inode *inode, struct file *file);

// ---- reading and seeking (file operations) ----
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
ssize_t seq_read_iter(kiocb *iocb, iov_iter *iter);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);

// ---- output ----
__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
__printf(2, 0) void seq_vprintf(seq_file *m, const char *fmt, va_list args);
void seq_bprintf(seq_file *m, const char *fmt, const u32 *binary);
void seq_puts(seq_file *m, const char *s);
void seq_putc(seq_file *m, char c);
// Appends len bytes to the file's buffer: 0, or -1 when it overflowed.
int seq_write(seq_file *m, const void *data, size_t len);
void seq_pad(seq_file *m, char c);
void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num);
void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ull_width(seq_file *m, const char *delimiter, unsigned long long num,
                               unsigned int width);
void seq_put_hex_ll(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
void seq_escape_mem(seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc);
int seq_path(seq_file *m, const struct path *path, const char *esc);
int seq_file_path(seq_file *m, struct file *file, const char *esc);
int seq_dentry(seq_file *m, struct dentry *dentry, const char *esc);
int seq_path_root(seq_file *m, const struct path *path, const struct path *root, const char *esc);
void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii);
// Copies the text at s to d, writing the characters listed in esc as octal
// escapes; answers the end of the copy, or null when it would pass s (the
// escaped text may be written over its own source).
char *mangle_path(char *d, const char *s, const char *esc);

// ---- list iterators ----
list_head *seq_list_start(list_head *head, loff_t pos);
list_head *seq_list_start_head(list_head *head, loff_t pos);
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos);
list_head *seq_list_start_rcu(list_head *head, loff_t pos);
list_head *seq_list_start_head_rcu(list_head *head, loff_t pos);
list_head *seq_list_next_rcu(void *v, list_head *head, loff_t *ppos);
hlist_node *seq_hlist_start(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos);
// Per-CPU hash lists: *cpu is the cursor over the possible CPUs.
hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos);
hlist_node *seq_hlist_next_percpu(void *v, hlist_head *head, int *cpu, loff_t *pos);

void seq_file_init(void);
