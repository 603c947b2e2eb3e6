#pragma once
// Shared between the debugfs super block / creation code and its file
// operations.
#include <ovrel/debugfs.h>

struct file_operations;

// The dentry's private word holds the creator's operations tagged with this
// bit until the first open replaces it by a debugfs_fsdata record.
#define DEBUGFS_FSDATA_IS_REAL_FOPS_BIT 1UL

extern const file_operations debugfs_noop_file_operations;
extern const file_operations debugfs_open_proxy_file_operations;
extern const file_operations debugfs_full_proxy_file_operations;
