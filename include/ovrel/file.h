#pragma once
// Open files: the file record, its operation table, the I/O control block of
// one read or write, the directory-reading context, and the entry points of
// opening, reading, writing, seeking and dropping files.
#include <ovrel/types.h>
#include <ovrel/atomic.h>
#include <ovrel/spinlock.h>
#include <ovrel/mutex.h>
#include <ovrel/llist.h>
#include <ovrel/rcupdate.h>
#include <ovrel/pid.h>
#include <ovrel/uidgid.h>
#include <ovrel/fcntl.h>
#include <ovrel/path.h>
#include <ovrel/address_space.h>
// MAX_RW_COUNT: every read or write call moves at most this many bytes
#include <ovrel/uio.h>

struct inode;
struct dentry;
struct vfsmount;
struct cred;
struct module;
struct iov_iter;
struct vm_area_struct;
struct poll_table;
struct seq_file;
struct file_lock;
struct page;
struct pipe_info;
struct io_uring_cmd;
struct io_comp_batch;
struct filename;
struct kstat;
struct folio_waiter;

typedef u32 fmode_t;
typedef unsigned int __poll_t;
typedef void *fl_owner_t;
typedef int rwf_t;

// ---- open-file mode bits (f_mode) ----
#define FMODE_READ 0x1U
#define FMODE_WRITE 0x2U
#define FMODE_LSEEK 0x4U
#define FMODE_PREAD 0x8U
#define FMODE_PWRITE 0x10U
#define FMODE_EXEC 0x20U
#define FMODE_EXCL 0x80U
#define FMODE_NOCMTIME 0x800U
#define FMODE_RANDOM 0x1000U
// negative positions are valid (devices with unsigned offsets)
#define FMODE_UNSIGNED_OFFSET 0x2000U
#define FMODE_PATH 0x4000U
// position updates are serialised by f_pos_lock
#define FMODE_ATOMIC_POS 0x8000U
// the file holds write access on its inode and mount
#define FMODE_WRITER 0x10000U
#define FMODE_CAN_READ 0x20000U
#define FMODE_CAN_WRITE 0x40000U
#define FMODE_OPENED 0x80000U
#define FMODE_CREATED 0x100000U
#define FMODE_STREAM 0x200000U
#define FMODE_CAN_ODIRECT 0x400000U
#define FMODE_NONOTIFY 0x4000000U
#define FMODE_NOWAIT 0x8000000U
#define FMODE_NEED_UNMOUNT 0x10000000U
#define FMODE_NOACCOUNT 0x20000000U
#define FMODE_BUF_WASYNC 0x80000000U

// The access bits of a new file from its open flags: O_RDONLY 0 gives
// read, O_WRONLY 1 write, O_RDWR 2 both; plus the no-notify bit.
#define OPEN_FMODE(flag)                                                                           \
    ((fmode_t)((((flag) + 1) & O_ACCMODE) | ((flag) & FMODE_NONOTIFY)))

// ---- I/O control block ----
#define IOCB_HIPRI 0x1
#define IOCB_DSYNC 0x2
#define IOCB_SYNC 0x4
#define IOCB_NOWAIT 0x8
#define IOCB_APPEND 0x10
#define IOCB_EVENTFD 0x10000
#define IOCB_DIRECT 0x20000
#define IOCB_WRITE 0x40000
#define IOCB_WAITQ 0x80000
#define IOCB_NOIO 0x100000
static_assert(IOCB_HIPRI == RWF_HIPRI && IOCB_DSYNC == RWF_DSYNC && IOCB_SYNC == RWF_SYNC &&
              IOCB_NOWAIT == RWF_NOWAIT && IOCB_APPEND == RWF_APPEND);

// The largest file position.
#define OFFSET_MAX 0x7fffffffffffffffLL

struct kiocb;
// Completion of an asynchronous control block; null means synchronous.
typedef void (*kiocb_complete_t)(kiocb *iocb, long ret);

// The control block of one read or write, initialised in place by its user.
struct kiocb {
    struct file *ki_filp;
    loff_t ki_pos;
    kiocb_complete_t ki_complete;
    void *private_data;
    int ki_flags;
    u16 ki_ioprio;
    union {
        // a non-blocking buffered read's page wait
        struct folio_waiter *ki_waitq;
        // direct-I/O completion
        ssize_t (*dio_complete)(void *data);
    };
};

// Sets up a synchronous control block for filp (flags from the open flags,
// the caller's I/O priority).
void init_sync_kiocb(kiocb *iocb, struct file *filp);
// A control block for a second I/O derived from kiocb_src, on filp.
void kiocb_clone(kiocb *iocb, kiocb *iocb_src, struct file *filp);
static inline bool is_sync_kiocb(const kiocb *iocb) { return !iocb->ki_complete; }
// Adds per-call flags to a control block: 0 or -EOPNOTSUPP.
[[nodiscard]] int kiocb_set_rw_flags(kiocb *ki, rwf_t flags);

// ---- directory reading ----
struct dir_context;
// Takes one entry (name, length, continuation position, inode number, type):
// true to go on, false to stop.
typedef bool (*filldir_t)(dir_context *ctx, const char *name, int namlen, loff_t pos, u64 ino,
                          unsigned int d_type);
struct dir_context {
    filldir_t actor;
    loff_t pos;
};
// Directory-entry type bytes (the file type of the mode, shifted down).
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

static inline bool dir_emit(dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type)
{
    return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}
// ---- the operation table of open files (slot order is fixed) ----
struct file_operations {
    module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    ssize_t (*read_iter)(kiocb *, iov_iter *);
    ssize_t (*write_iter)(kiocb *, iov_iter *);
    int (*iopoll)(kiocb *iocb, io_comp_batch *, unsigned int flags);
    int (*iterate)(struct file *, dir_context *);
    int (*iterate_shared)(struct file *, dir_context *);
    __poll_t (*poll)(struct file *, poll_table *);
    long (*ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, vm_area_struct *);
    unsigned long mmap_supported_flags;
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, fl_owner_t id);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
    int (*fasync)(int, struct file *, int);
    int (*lock)(struct file *, int, file_lock *);
    ssize_t (*sendpage)(struct file *, page *, int, size_t, loff_t *, int);
    unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
                                       unsigned long);
    int (*check_flags)(int);
    int (*flock)(struct file *, int, file_lock *);
    ssize_t (*splice_write)(pipe_info *, struct file *, loff_t *, size_t, unsigned int);
    ssize_t (*splice_read)(struct file *, loff_t *, pipe_info *, size_t, unsigned int);
    void (*splice_eof)(struct file *file);
    int (*setlease)(struct file *, int, file_lock **, void **);
    long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
    void (*show_fdinfo)(seq_file *m, struct file *f);
    ssize_t (*copy_file_range)(struct file *, loff_t, struct file *, loff_t, size_t, unsigned int);
    loff_t (*remap_file_range)(struct file *file_in, loff_t pos_in, struct file *file_out,
                               loff_t pos_out, loff_t len, unsigned int remap_flags);
    int (*fadvise)(struct file *, loff_t, loff_t, int);
    int (*uring_cmd)(io_uring_cmd *ioucmd, unsigned int issue_flags);
    int (*uring_cmd_iopoll)(io_uring_cmd *, io_comp_batch *, unsigned int poll_flags);
};

// Remap flags of remap_file_range and copy flags of vfs_copy_file_range.
#define REMAP_FILE_DEDUP 0x1U
#define REMAP_FILE_CAN_SHORTEN 0x2U
#define COPY_FILE_SPLICE 0x1U

// The recipient of a file's I/O signals (fcntl F_SETOWN and friends).
struct fown_struct {
    rwlock_t lock;
    struct pid *pid; // counted
    enum pid_type pid_type;
    kuid_t uid, euid;
    int signum;
};

// One open instance of a file.
struct file {
    union {
        llist_node f_llist;   // on the delayed-put list
        rcu_head f_rcuhead;   // task work and RCU freeing
        unsigned int f_iocb_flags; // while live: IOCB_* from the open flags
    };
    struct path f_path;
    struct inode *f_inode;
    const file_operations *f_op;
    // protects f_flags changes and f_ep
    spinlock_t f_lock;
    atomic_long_t f_count;
    unsigned int f_flags;
    fmode_t f_mode;
    // serialises position updates when FMODE_ATOMIC_POS is set
    struct mutex f_pos_lock;
    loff_t f_pos;
    fown_struct f_owner;
    const struct cred *f_cred;
    file_ra_state f_ra;
    u64 f_version;
    void *f_security;
    void *private_data;
    void *f_ep; // epoll items watching the file
    address_space *f_mapping;
    u32 f_wb_err;
    u32 f_sb_err;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline struct dentry *file_dentry(const struct file *f) { return f->f_path.dentry; }
// The flags the file was opened with.
unsigned int file_flags(const struct file *file);

static inline struct file *get_file(struct file *f)
{
    __atomic_fetch_add(&f->f_count.counter, 1, __ATOMIC_RELAXED);
    return f;
}
// Takes a reference unless the count already dropped to 0.
[[nodiscard]] static inline bool get_file_rcu(struct file *f)
{
    long c = __atomic_load_n(&f->f_count.counter, __ATOMIC_RELAXED);
    while (c) {
        if (__atomic_compare_exchange_n(&f->f_count.counter, &c, c + 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}
static inline long file_count(const struct file *f)
{
    return __atomic_load_n(&f->f_count.counter, __ATOMIC_RELAXED);
}

// ---- open-file objects ----
// The system-wide open-file statistics (fs.file-nr): in use, free (0), max.
struct files_stat_struct {
    unsigned long nr_files;
    unsigned long nr_free_files;
    unsigned long max_files;
};
extern files_stat_struct files_stat;

// A new, not yet opened file counted against file-max: -ENFILE / -ENOMEM.
[[nodiscard]] struct file *alloc_empty_file(int flags, const struct cred *cred);
// The same without the limit and without counting (FMODE_NOACCOUNT).
[[nodiscard]] struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred);
// An opened file on a pseudo inode of mnt's file system, named name; the
// caller's inode reference moves into the file on success.
[[nodiscard]] struct file *alloc_file_pseudo(struct inode *inode, vfsmount *mnt, const char *name,
                                             int flags, const file_operations *fops);
// A second opened file on base's path and mapping.
[[nodiscard]] struct file *alloc_file_clone(struct file *base, int flags,
                                            const file_operations *fops);
// Drops a reference; the last one releases the file (deferred).
void fput(struct file *file);
// Drops a reference and releases at once (kernel threads only).
void __fput_sync(struct file *file);
// Runs the deferred releases now.
void flush_delayed_fput(void);
unsigned long get_max_files(void);
void files_init(void);
void files_maxfiles_init(void);

// ---- opening and closing ----
[[nodiscard]] struct file *filp_open(const char *filename, int flags, umode_t mode);
[[nodiscard]] struct file *file_open_name(struct filename *name, int flags, umode_t mode);
[[nodiscard]] struct file *file_open_root(const struct path *root, const char *filename, int flags,
                                          umode_t mode);
[[nodiscard]] struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
[[nodiscard]] struct file *dentry_create(const struct path *path, int flags, umode_t mode,
                                         const struct cred *cred);
[[nodiscard]] struct file *open_with_fake_path(const struct path *path, int flags,
                                               struct inode *inode, const struct cred *cred);
// Completes a file whose f_path is set: 0 or error.
[[nodiscard]] int vfs_open(const struct path *path, struct file *file);
[[nodiscard]] int finish_open(struct file *file, struct dentry *dentry,
                              int (*open)(struct inode *, struct file *));
[[nodiscard]] int finish_no_open(struct file *file, struct dentry *dentry);
int filp_close(struct file *filp, fl_owner_t id);
[[nodiscard]] long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode);
[[nodiscard]] long do_sys_openat2(int dfd, const char __user *filename, open_how *how);
char *file_path(struct file *file, char *buf, int buflen);
// Open-method helpers.
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int stream_open(struct inode *inode, struct file *filp);

// ---- reading and writing ----
[[nodiscard]] int rw_verify_area(int rw, struct file *file, const loff_t *ppos, size_t count);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, iov_iter *iter, loff_t *ppos, rwf_t flags);
ssize_t vfs_iter_write(struct file *file, iov_iter *iter, loff_t *ppos, rwf_t flags);
ssize_t vfs_iocb_iter_read(struct file *file, kiocb *iocb, iov_iter *iter);
ssize_t vfs_iocb_iter_write(struct file *file, kiocb *iocb, iov_iter *iter);
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write_iter(struct file *file, iov_iter *from, loff_t *pos);
// Limits of a write about to happen (file size limit, s_maxbytes, append,
// no-wait): the bytes to write, the iterator cut to them, or an error.
ssize_t generic_write_checks(kiocb *iocb, iov_iter *from);
[[nodiscard]] int generic_write_checks_count(kiocb *iocb, loff_t *count);
[[nodiscard]] int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count);
[[nodiscard]] int generic_file_rw_checks(struct file *file_in, struct file *file_out);
ssize_t ksys_read(unsigned int fd, char __user *buf, size_t count);
ssize_t ksys_write(unsigned int fd, const char __user *buf, size_t count);
ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos);
ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos);

// ---- seeking ----
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
                                loff_t eof);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t ksys_lseek(unsigned int fd, loff_t offset, unsigned int whence);

// ---- copies between files ----
ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max);
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
                            loff_t pos_out, size_t len, unsigned int flags);
ssize_t generic_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
                                loff_t pos_out, size_t len, unsigned int flags);

// ---- the splice transfer core (declared ahead of its implementation) ----
#define SPLICE_F_NONBLOCK 0x02U
// Copies count bytes from in at *ppos to out at *opos through the splice
// engine, advancing both: bytes copied or a negative error.
ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                         unsigned int flags);
// Moves up to len bytes of in at *offset into the pipe, advancing *offset.
ssize_t splice_file_to_pipe(struct file *in, pipe_info *opipe, loff_t *offset, size_t len,
                            unsigned int flags);

// ---- directories ----
// Walks a directory from f_pos through its iterate method.
[[nodiscard]] int iterate_dir(struct file *file, dir_context *ctx);
// 0, or -EIO for a name no directory may hold (empty, too long, with '/').
[[nodiscard]] int verify_dirent_name(const char *name, int len);
