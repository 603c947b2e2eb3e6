#pragma once
// Device coredumps: a driver hands over a dump of its failed device; it is
// published as /sys/class/devcoredump/devcdN/data for user space to collect
// and goes away when user space writes to "data" or after five minutes.
// Publishing never fails visibly: a dump that cannot be published is freed.
#include <ovrel/types.h>
#include <ovrel/gfp.h>

struct device;
struct module;
struct scatterlist;

// Publishes `data` (`datalen` bytes) about `dev`. `read` copies out of the
// dump, `free` releases it; both belong to `owner`, which is held while the
// dump exists. `free` runs exactly once, also when nothing is published.
void dev_coredumpm(device *dev, module *owner, void *data, size_t datalen, gfp_t gfp,
                   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data,
                                   size_t datalen),
                   void (*free)(void *data));
// A dump in a buffer from vmalloc (freed with vfree).
void dev_coredumpv(device *dev, void *data, size_t datalen, gfp_t gfp);
// A dump in a chained scatter-gather table of pages, kmalloc'ed arrays: the
// pages and the arrays are freed together.
void dev_coredumpsg(device *dev, scatterlist *table, size_t datalen, gfp_t gfp);
