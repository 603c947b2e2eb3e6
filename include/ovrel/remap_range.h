#pragma once
// Cloning and deduplicating file ranges: the checks every block-sharing
// file system runs before its remap_file_range shares anything, and the
// entry points behind FICLONE, FICLONERANGE and FIDEDUPERANGE.
#include <ovrel/types.h>

struct file;
struct file_dedupe_range;

// The most bytes one deduplication request compares and shares.
#define DEDUPE_MAX_BYTES 0x40000000LL

// Clones len bytes inside the destination's freeze protection: bytes
// remapped or an error.
loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
                            loff_t pos_out, loff_t len, unsigned int remap_flags);
loff_t do_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
                           loff_t pos_out, loff_t len, unsigned int remap_flags);
// Deduplicates the record's source range into each destination; the
// per-destination outcomes are written into the record. 0 or an error.
[[nodiscard]] int vfs_dedupe_file_range(struct file *file, file_dedupe_range *same);
// Bytes deduplicated, -EBADE when the data differ, or another error.
loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file,
                                 loff_t dst_pos, loff_t len, unsigned int remap_flags);
// Checks and prepares a clone or dedupe (both inodes locked by the caller):
// 0 with *len possibly shortened, or an error. The direct-access operations
// are accepted and unused: comparisons go through the page cache.
struct iomap_ops;
[[nodiscard]] int __generic_remap_file_range_prep(struct file *file_in, loff_t pos_in,
                                                  struct file *file_out, loff_t pos_out,
                                                  loff_t *len, unsigned int remap_flags,
                                                  const iomap_ops *dax_read_ops);
[[nodiscard]] int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in,
                                                struct file *file_out, loff_t pos_out, loff_t *len,
                                                unsigned int remap_flags);
