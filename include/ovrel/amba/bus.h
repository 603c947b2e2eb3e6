#pragma once
// The AMBA bus: PrimeCell peripherals that identify themselves through id
// registers at the end of their register window; drivers bind by masked
// peripheral id.
#include <ovrel/device.h>
#include <ovrel/ioport.h>
#include <ovrel/mutex.h>
#include <ovrel/device/driver.h>
#include <ovrel/device/bus.h>
#include <ovrel/mod_devicetable.h>
#include <ovrel/init.h>

#define AMBA_NR_IRQS 9
#define AMBA_CID 0xb105f00d
#define CORESIGHT_CID 0xb105900d

struct clk;
struct amba_id;

// CoreSight identification a driver's id entry may point at.
struct amba_cs_uci_id {
    unsigned int devarch;
    unsigned int devarch_mask;
    unsigned int devtype;
    void *data;
};

struct amba_device {
    device dev;
    resource res;
    clk *pclk;                    // the bus clock while held
    void *dma_parms;              // FIXME: the DMA-mapping layer's parameters record
    unsigned int periphid;        // 0 until read
    mutex periphid_lock;          // serialises the id reading
    unsigned int cid;
    amba_cs_uci_id uci;           // CoreSight devarch and devtype
    unsigned int irq[AMBA_NR_IRQS]; // 0 when absent
    const char *driver_override;  // the only driver allowed to bind, or null
};

#define to_amba_device(d) container_of(d, amba_device, dev)
#define amba_get_drvdata(d) dev_get_drvdata(&(d)->dev)
#define amba_set_drvdata(d, p) dev_set_drvdata(&(d)->dev, p)

static inline u32 amba_part(const amba_device *d) { return d->periphid & 0xfff; }
static inline u32 amba_manf(const amba_device *d) { return (d->periphid >> 12) & 0xff; }
static inline u32 amba_rev(const amba_device *d) { return (d->periphid >> 20) & 0xf; }
static inline u32 amba_config(const amba_device *d) { return (d->periphid >> 24) & 0xff; }


struct amba_driver {
    device_driver drv;
    int (*probe)(amba_device *dev, const amba_id *id);
    void (*remove)(amba_device *dev);
    void (*shutdown)(amba_device *dev);
    const amba_id *id_table;
    bool driver_managed_dma; // the driver sets up DMA itself
};
#define to_amba_driver(d) container_of(d, amba_driver, drv)

extern const bus_type amba_bustype;

[[nodiscard]] int amba_driver_register(amba_driver *drv);
void amba_driver_unregister(amba_driver *drv);
#define module_amba_driver(__amba_drv)                                         \
    static int __init __amba_drv##_init(void) { return amba_driver_register(&__amba_drv); } \
    device_initcall(__amba_drv##_init)

amba_device *amba_device_alloc(const char *name, resource_size_t base, size_t size);
void amba_device_initialize(amba_device *dev, const char *name);
[[nodiscard]] int amba_device_add(amba_device *dev, resource *parent);
[[nodiscard]] int amba_device_register(amba_device *dev, resource *parent);
void amba_device_put(amba_device *dev);
void amba_device_unregister(amba_device *dev);
int amba_request_regions(amba_device *dev, const char *name);
void amba_release_regions(amba_device *dev);
int amba_get_enable_pclk(amba_device *pcdev);
void amba_put_disable_pclk(amba_device *pcdev);
