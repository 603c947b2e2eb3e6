#pragma once
// Multi-function devices: one platform device per function ("cell") of a
// parent device, with its id, firmware node, resources and interrupts
// derived from the parent's.
#include <ovrel/types.h>

struct device;
struct device_node;
struct resource;
struct irq_domain;
struct platform_device;
struct software_node;

#define MFD_RES_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))

// Removal levels of cells.
enum { MFD_DEP_LEVEL_NORMAL = 0, MFD_DEP_LEVEL_HIGH = 1 };

// An ACPI child to attach: a hardware id, or else an address.
struct mfd_cell_acpi_match {
    const char *pnpid;
    unsigned long long adr;
};

// One function of a multi-function device.
struct mfd_cell {
    const char *name;
    int id;
    int level;

    int (*enable)(platform_device *dev);
    int (*disable)(platform_device *dev);
    int (*suspend)(platform_device *dev);
    int (*resume)(platform_device *dev);

    void *platform_data;
    size_t pdata_size;

    const software_node *swnode;

    const char *of_compatible;
    u64 of_reg;
    bool use_of_reg;

    const mfd_cell_acpi_match *acpi_match;

    int num_resources;
    const resource *resources;

    bool ignore_resource_conflicts;
    bool pm_runtime_no_callbacks;

    int num_parent_supplies;
    const char *const *parent_supplies;
};

#define MFD_CELL_ALL(_name, _res, _pdata, _pdsize, _id, _compat, _of_reg, _use_of_reg, _match) \
    {                                                                                           \
        .name = (_name), .id = (_id), .platform_data = (_pdata), .pdata_size = (_pdsize),       \
        .of_compatible = (_compat), .of_reg = (_of_reg), .use_of_reg = (_use_of_reg),           \
        .acpi_match = (_match), .num_resources = MFD_RES_SIZE((_res)), .resources = (_res),     \
    }
#define MFD_CELL_NAME(_name) { .name = (_name) }
#define MFD_CELL_RES(_name, _res) { .name = (_name), .num_resources = MFD_RES_SIZE((_res)), .resources = (_res) }
#define MFD_CELL_OF(_name, _res, _pdata, _pdsize, _id, _compat) \
    MFD_CELL_ALL(_name, _res, _pdata, _pdsize, _id, _compat, 0, false, nullptr)

// The cell a device was created from.
const mfd_cell *mfd_get_cell(platform_device *pdev);
[[nodiscard]] int mfd_cell_enable(platform_device *pdev);
[[nodiscard]] int mfd_cell_disable(platform_device *pdev);

[[nodiscard]] int mfd_add_devices(device *parent, int id, const mfd_cell *cells, int n_devs,
                                  resource *mem_base, int irq_base, irq_domain *irq_domain);
static inline int mfd_add_hotplug_devices(device *parent, const mfd_cell *cells, int n_devs)
{
    return mfd_add_devices(parent, -2, cells, n_devs, nullptr, 0, nullptr);
}
void mfd_remove_devices(device *parent);
void mfd_remove_devices_late(device *parent);
[[nodiscard]] int devm_mfd_add_devices(device *dev, int id, const mfd_cell *cells, int n_devs,
                                       resource *mem_base, int irq_base, irq_domain *irq_domain);
