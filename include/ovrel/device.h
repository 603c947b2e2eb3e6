#pragma once
// The driver core as start-up code sees it.
void wait_for_device_probe(void);
int driver_probe_done(void);
int devtmpfs_mount(void);

// Device-managed resources and device messages (the driver core).
#include <ovrel/types.h>
#include <ovrel/gfp.h>

struct device;
typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
void devres_add(device *dev, void *res);
void devres_free(void *res);
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
int devm_add_action(device *dev, void (*action)(void *), void *data);
// Finds the matching record, runs its release and frees it: 0, or -ENOENT.
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Runs a registered action now and unregisters it.
void devm_release_action(device *dev, void (*action)(void *), void *data);
char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...) __printf(3, 4);
const char *dev_name(const device *dev);
void _dev_err(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_warn(const device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const device *dev, const char *fmt, ...) __printf(2, 3);
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
