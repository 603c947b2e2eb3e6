#pragma once
// Small control files of pseudo file systems: one-number files read and
// written through get/set callbacks, one-request-one-response transaction
// files, and the position-aware copies between kernel buffers and user
// memory that their read and write methods use.
#include <ovrel/types.h>
#include <ovrel/mutex.h>
#include <ovrel/compiler.h>
#include <ovrel/err.h>

struct file;
struct inode;

// The private data of an open one-number file.
struct simple_attr_state {
    int (*get)(void *data, u64 *val); // may be null: reads are refused
    int (*set)(void *data, u64 val);  // may be null: writes are refused
    char get_buf[24];                 // the text of the last read from position 0
    char set_buf[24];                 // the written text
    void *data;                       // the inode's private pointer at open
    const char *fmt;                  // one 64-bit conversion
    struct mutex mutex;               // serialises readers and writers; "&attr->mutex"
};

[[nodiscard]] int simple_attr_open(struct inode *inode, struct file *file,
                                   int (*get)(void *, u64 *), int (*set)(void *, u64),
                                   const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
[[nodiscard]] ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
[[nodiscard]] ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len,
                                        loff_t *ppos);
[[nodiscard]] ssize_t simple_attr_write_signed(struct file *file, const char __user *buf, size_t len,
                                               loff_t *ppos);

// The same on the state itself (the file's private data).
void simple_attr_state_init(struct simple_attr_state *attr, int (*get)(void *, u64 *),
                            int (*set)(void *, u64), const char *fmt, void *data);
[[nodiscard]] ssize_t simple_attr_state_read(struct simple_attr_state *attr, char __user *buf,
                                             size_t len, loff_t *ppos);
[[nodiscard]] ssize_t simple_attr_state_write(struct simple_attr_state *attr, const char __user *buf,
                                              size_t len, loff_t *ppos, bool is_signed);

// A file's transaction page: the response size, then request or response.
struct simple_transaction_argresp {
    u64 size;
    char data[];
};
#define SIMPLE_TRANSACTION_LIMIT (4096 - sizeof(struct simple_transaction_argresp))

// Takes one request of at most SIMPLE_TRANSACTION_LIMIT - 1 bytes into the
// file's page: its text, or an error pointer (-EFBIG, -ENOMEM, -EBUSY for a
// second request, -EFAULT).
[[nodiscard]] char *simple_transaction_get(struct file *file, const char __user *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
[[nodiscard]] ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size,
                                              loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

// Copies out of (into) a buffer of `available` bytes at *ppos, advancing
// it: bytes moved, 0 at or past the end, -EINVAL (-22) for a negative
// position, -EFAULT (-14) when nothing could be copied.
[[nodiscard]] ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos,
                                              const void *from, size_t available);
[[nodiscard]] ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
                                             const void __user *from, size_t count);
[[nodiscard]] ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                              size_t available);
