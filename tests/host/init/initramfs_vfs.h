#pragma once
// In-memory stand-in of the boot-time VFS calls (init_mkdir, filp_open,
// kernel_write, ...): records the tree the initramfs unpacker builds.
#include <map>
#include <memory>
#include <string>
#include <vector>

struct vfs_node {
    unsigned mode = 0;
    unsigned uid = 0, gid = 0;
    long long mtime = -1, atime = -1;
    unsigned rdev = 0;
    std::string data;   // file contents or symlink target
    int open_count = 0;
};

// path (without leading "/") -> node; hard links share the node
extern std::map<std::string, std::shared_ptr<vfs_node>> vfs_tree;
extern int vfs_open_files;
void vfs_reset();
