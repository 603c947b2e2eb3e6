#pragma once
// Device-tree core internals shared by its files.
#include <ovrel/of.h>
#include <ovrel/spinlock.h>
#include <ovrel/mutex.h>
#include <ovrel/list.h>

// Guards all walks of node links and property lists, and the phandle cache;
// taken with interrupts off so that queries work from any context.
extern spinlock devtree_lock;
// Serialises property edits, node registration in sysfs and the alias list.
extern mutex of_mutex;

// An /aliases entry: "serial0" gives stem "serial" and id 0.
struct alias_entry {
    list_head link;
    const char *alias; // the property name
    device_node *np;
    int id;
    char stem[];
};
extern list_head aliases_lookup;
extern device_node *aliases_node;
extern device_node *stdout_node;
extern const char *stdout_options;

// Case-insensitive (ASCII) comparison of "compatible" strings.
int of_compat_cmp(const char *a, const char *b);
bool __of_device_is_fail(const device_node *device);
device_node *__of_find_node_by_full_path(device_node *node, const char *path);
int __of_add_property(device_node *np, property *prop);
int __of_remove_property(device_node *np, property *prop);
int __of_update_property(device_node *np, property *newprop, property **oldprop);

// Unflattening engine: builds a tree from any blob.
void *__unflatten_device_tree(const void *blob, device_node *dad, device_node **mynodes,
                              void *(*dt_alloc)(u64 size, u64 align), bool detached);
int unflatten_dt_nodes(const void *blob, void *mem, device_node *dad, device_node **nodepp);

// Shows every node in sysfs and fills the phandle cache with every node that
// has a handle (driver-core start-up).
void of_core_init(void);
extern const kobj_type of_node_ktype;
// Puts the node in its phandle-cache slot when the slot is empty.
void __of_phandle_cache_fill(device_node *np);
// The sysfs view: 0 and nothing done until the "devicetree" kset exists.
int __of_attach_node_sysfs(device_node *np);
void __of_detach_node_sysfs(device_node *np);
int __of_add_property_sysfs(device_node *np, property *pp);
void __of_remove_property_sysfs(device_node *np, property *prop);
void __of_update_property_sysfs(device_node *np, property *newprop, property *oldprop);

// The bus translation table entry (address.cpp).
struct of_bus;
