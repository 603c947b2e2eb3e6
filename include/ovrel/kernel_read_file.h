#pragma once
// Reading a whole file (or a window of it) into a kernel buffer for a kernel
// component that needs the contents of a file it names: writes to the file
// are denied during the read and the security modules judge it by purpose.
#include <ovrel/types.h>

struct file;

// Why the file is read; passed to the security hooks only.
enum kernel_read_file_id {
    READING_UNKNOWN = 0,
    READING_FIRMWARE = 1,
    READING_MODULE = 2,
    READING_KEXEC_IMAGE = 3,
    READING_KEXEC_INITRAMFS = 4,
    READING_POLICY = 5,
    READING_X509_CERTIFICATE = 6,
    READING_MAX_ID = 7,
};

// Reads from `offset` into *buf (allocated with vmalloc when *buf is null)
// at most buf_size bytes; stores the file size in *file_size when given.
// Answers the bytes copied or a negative error. A non-zero offset needs both
// a buffer and file_size.
[[nodiscard]] ssize_t kernel_read_file(file *f, loff_t offset, void **buf, size_t buf_size,
                                       size_t *file_size, enum kernel_read_file_id id);
// The same on a path opened read-only relative to the caller's directory and root.
[[nodiscard]] ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf,
                                                 size_t buf_size, size_t *file_size,
                                                 enum kernel_read_file_id id);
// The same with the path resolved against the first process's root.
[[nodiscard]] ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf,
                                                        size_t buf_size, size_t *file_size,
                                                        enum kernel_read_file_id id);
// The same on an open descriptor of the caller (-EBADF unless open for reading).
[[nodiscard]] ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size,
                                               size_t *file_size, enum kernel_read_file_id id);
