/*
 * Ties several separately driven devices to one parent device. Block drivers announce themselves
 * with component_add, while the parent's driver collects compare callbacks in a match list and
 * passes it to component_master_add_with_match along with its own bind and unbind callbacks.
 */
#pragma once
// Aggregate devices: a driver for a whole made of several blocks, each with
// its own driver, binds only once every block has registered as a component.
#include <ovrel/device.h>

struct component_ops {
    // The last argument is untyped, so the master and its components must agree on what it points
    // to.
    int (*bind)(device *comp, device *master, void *master_data);
    void (*unbind)(device *comp, device *master, void *master_data);
};

struct component_master_ops {
    int (*bind)(device *master);
    void (*unbind)(device *master);
};

// The type stays incomplete here, so users can hold only a pointer to it.
struct component_match;

int component_add(device *dev, const component_ops *ops);
int component_add_typed(device *dev, const component_ops *ops, int subcomponent);
void component_del(device *dev, const component_ops *ops);
int component_bind_all(device *parent, void *data);
void component_unbind_all(device *parent, void *data);
int component_master_add_with_match(device *parent, const component_master_ops *ops, component_match *match);
void component_master_del(device *parent, const component_master_ops *ops);

void component_match_add_release(device *parent, component_match **matchptr,
                                 void (*release)(device *parent, void *data),
                                 int (*compare)(device *dev, void *data), void *compare_data);
void component_match_add_typed(device *parent, component_match **matchptr,
                               int (*compare_typed)(device *dev, int subcomponent, void *data),
                               void *compare_data);
// Passes a null release callback, so whatever compare_data points to stays the caller's to free.
// Use component_match_add_release when the data needs releasing.
static inline void component_match_add(device *parent, component_match **matchptr,
                                       int (*compare)(device *dev, void *data), void *compare_data)
{
    component_match_add_release(parent, matchptr, nullptr, compare, compare_data);
}

// The helpers from here on have the callback signatures that component_match_add_release takes, so
// they can be passed to it directly.
int component_compare_of(device *dev, void *data);
void component_release_of(device *dev, void *data);
int component_compare_dev(device *dev, void *data);
int component_compare_dev_name(device *dev, void *data);
