// Live trees from dtc-compiled sources, and the few kernel services the
// tree core calls that the shared host library does not supply.
#include "of_fixture.h"
#include "../../../../drivers/of/of_private.h"
#include <gtest/gtest.h>
#include <ovrel/of_device.h>
#include <ovrel/kernel.h>
#include <ovrel/slab.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

std::vector<char> dtc_compile(const std::string &dts)
{
    char src[] = "/tmp/of_host_XXXXXX";
    int fd = mkstemp(src);
    if (fd < 0)
        return {};
    std::string text = "/dts-v1/;\n" + dts;
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        close(fd);
        return {};
    }
    close(fd);
    std::string out = std::string(src) + ".dtb";
    std::string cmd = "dtc -q -f -I dts -O dtb -o " + out + " " + src + " 2>&1";
    int rc = system(cmd.c_str());
    std::vector<char> blob;
    if (rc == 0) {
        std::ifstream f(out, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    unlink(src);
    unlink(out.c_str());
    return blob;
}

// Tree memory is kept per tree and freed with it.
static std::vector<void *> *tree_allocs;
static void *tree_alloc(u64 size, u64 align)
{
    void *p = aligned_alloc(8, (size + 7) & ~7ULL);
    memset(p, 0, size);
    tree_allocs->push_back(p);
    return p;
}
static std::vector<void *> current_allocs;

DtTree::DtTree(const std::string &dts) : blob_(dtc_compile(dts))
{
    EXPECT_FALSE(blob_.empty()) << "dtc failed on:\n" << dts;
    unflatten();
}

DtTree::DtTree(std::vector<char> blob) : blob_(std::move(blob)) { unflatten(); }

void DtTree::unflatten()
{
    if (blob_.empty())
        return;
    tree_allocs = &current_allocs;
    of_root = nullptr;
    __unflatten_device_tree(blob_.data(), nullptr, &root_, tree_alloc, false);
    of_root = root_;
    of_alias_scan(tree_alloc);
}

DtTree::~DtTree()
{
    // cached handles must not outlive their nodes
    device_node *np;
    for_each_of_allnodes(np)
        __of_phandle_cache_inv_entry(np->phandle);
    INIT_LIST_HEAD(&aliases_lookup);
    of_root = of_chosen = aliases_node = stdout_node = nullptr;
    stdout_options = nullptr;
    for (void *p : current_allocs)
        free(p);
    current_allocs.clear();
}

// --- services the tree core calls ---
void kobject_init(kobject *kobj, const kobj_type *ktype) { kobj->ktype = ktype; }
const void *of_device_get_match_data(const device *dev) { return nullptr; }

// The early-scan cell reader (fdt.cpp, which is boot-only).
u64 of_read_number(const __be32 *cell, int size)
{
    u64 r = 0;
    for (; size--; cell++)
        r = (r << 32) | be32_to_cpu(*cell);
    return r;
}

// No interrupt domains here: every controller answers as unregistered.
#include <ovrel/irqdomain.h>
unsigned int irq_create_of_mapping(phandle_args *irq_data) { return 0; }
irq_domain *irq_find_host(device_node *node) { return nullptr; }
irq_domain *irq_find_matching_fwnode(fwnode_handle *fwnode, irq_domain_bus_token bus_token) { return nullptr; }
irq_data *irq_get_irq_data(unsigned int irq) { return nullptr; }

// No sysfs here: the tree is never shown, so its edits touch no files.
const kobj_type of_node_ktype = {};
int __of_add_property_sysfs(device_node *np, property *pp) { return 0; }
void __of_remove_property_sysfs(device_node *np, property *prop) {}
void __of_update_property_sysfs(device_node *np, property *newprop, property *oldprop) {}
