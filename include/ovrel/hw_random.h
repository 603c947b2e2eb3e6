#pragma once
// Hardware random-number sources: drivers register them here; the core picks
// the current one (best quality, or the administrator's choice), feeds the
// input pool from it with the "hwrng" thread and serves /dev/hwrng.
#include <ovrel/completion.h>
#include <ovrel/kref.h>
#include <ovrel/list.h>
#include <ovrel/types.h>

struct device;

struct hwrng {
    const char *name; // unique among registered sources
    int (*init)(hwrng *rng);
    void (*cleanup)(hwrng *rng);
    // nonzero when data can be read
    int (*data_present)(hwrng *rng, int wait);
    // returns the bytes stored in *data, at most 4
    int (*data_read)(hwrng *rng, u32 *data);
    // bytes read or a negative error; preferred over data_read
    int (*read)(hwrng *rng, void *data, size_t max, bool wait);
    unsigned long priv;
    // entropy bits per 1024 bits of output; 0 takes the default
    u16 quality;

    // kept by the core
    list_head list;
    kref ref;
    completion cleanup_done; // done when no reference is left
    completion dying;        // completed when the source is being removed
};

[[nodiscard]] int hwrng_register(hwrng *rng);
void hwrng_unregister(hwrng *rng);
[[nodiscard]] int devm_hwrng_register(device *dev, hwrng *rng);
void devm_hwrng_unregister(device *dev, hwrng *rng);
// Sleeps up to msecs (one jiffy for yield), cut short when the source goes.
long hwrng_msleep(hwrng *rng, unsigned int msecs);
long hwrng_yield(hwrng *rng);
