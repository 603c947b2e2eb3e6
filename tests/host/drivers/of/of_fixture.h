#pragma once
// Live trees for the tests: a device-tree source compiled by dtc, then
// unflattened as the boot tree (of_root, aliases, phandle lookups).
#include <ovrel/of.h>
#include <string>
#include <vector>

class DtTree {
public:
    // Compiles `dts` (without the "/dts-v1/;" header) and unflattens it.
    explicit DtTree(const std::string &dts);
    // Unflattens a blob made elsewhere (QEMU's dump).
    explicit DtTree(std::vector<char> blob);
    ~DtTree();
    device_node *root() const { return root_; }
    device_node *node(const char *path) const { return of_find_node_by_path(path); }
    const void *blob() const { return blob_.data(); }

private:
    void unflatten();
    std::vector<char> blob_;
    device_node *root_ = nullptr;
};

// The blob dtc makes of a source; empty when dtc fails.
std::vector<char> dtc_compile(const std::string &dts);
