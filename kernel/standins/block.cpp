// Stand-ins of block devices (block layer).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- block devices and the driver core ------------------------------------------
// No devices are probed yet.
STANDIN dev_t blk_lookup_devt(const char *name, int part) { return 0; }
STANDIN void printk_all_partitions(void) {}

// block devices: no buffer pages
STANDIN long nr_blockdev_pages(void) { return 0; }

// "PARTUUID=<uuid>[/PARTNROFF=<n>]" and "PARTLABEL=<label>" root names: found
// by the block layer's iteration over its devices; none exist yet.
STANDIN dev_t devt_from_partuuid_text(const char *uuid, size_t len, int offset, bool has_offset)
{
    return 0;
}
STANDIN dev_t devt_from_partlabel_text(const char *label) { return 0; }
