// The power-management block of one board family: it maps the register
// windows its children (the watchdog and the power domains) share and adds
// them as cells; it has no register map of its own.
#include <ovrel/mfd/bcm2835-pm.h>
#include <ovrel/mfd/core.h>
#include <ovrel/device.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/io.h>
#include <ovrel/mod_devicetable.h>
#include <ovrel/of.h>
#include <ovrel/platform_device.h>

static const mfd_cell bcm2835_pm_devs[] = {
    {.name = "bcm2835-wdt"},
};

static const mfd_cell bcm2835_power_devs[] = {
    {.name = "bcm2835-power"},
};

// Maps the windows: by name when the node names them, else by index.
static int bcm2835_pm_get_pdata(platform_device *pdev, bcm2835_pm *pm)
{
    if (of_find_property(pdev->dev.of_node, "reg-names", nullptr)) {
        pm->base = devm_platform_ioremap_resource_byname(pdev, "pm");
        if (IS_ERR(pm->base))
            return (int)PTR_ERR(pm->base);
        void __iomem *res = devm_platform_ioremap_resource_byname(pdev, "asb");
        pm->asb = IS_ERR(res) ? nullptr : res;
        res = devm_platform_ioremap_resource_byname(pdev, "rpivid_asb");
        pm->rpivid_asb = IS_ERR(res) ? nullptr : res;
        return 0;
    }

    pm->base = devm_platform_ioremap_resource(pdev, 0);
    if (IS_ERR(pm->base))
        return (int)PTR_ERR(pm->base);
    // The second and third windows are optional.
    if (platform_get_resource(pdev, IORESOURCE_MEM, 1)) {
        pm->asb = devm_platform_ioremap_resource(pdev, 1);
        if (IS_ERR(pm->asb))
            pm->asb = nullptr;
    }
    if (platform_get_resource(pdev, IORESOURCE_MEM, 2)) {
        pm->rpivid_asb = devm_platform_ioremap_resource(pdev, 2);
        if (IS_ERR(pm->rpivid_asb))
            pm->rpivid_asb = nullptr;
    }
    return 0;
}

static int bcm2835_pm_probe(platform_device *pdev)
{
    device *dev = &pdev->dev;
    bcm2835_pm *pm = (bcm2835_pm *)devm_kzalloc(dev, sizeof(*pm), GFP_KERNEL);
    if (!pm)
        return -ENOMEM;
    platform_set_drvdata(pdev, pm);
    pm->dev = dev;

    int ret = bcm2835_pm_get_pdata(pdev, pm);
    if (ret)
        return ret;

    ret = devm_mfd_add_devices(dev, PLATFORM_ID_NONE, bcm2835_pm_devs, MFD_RES_SIZE(bcm2835_pm_devs), nullptr,
                               0, nullptr);
    if (ret)
        return ret;

    // The power domains need the bus bridge window.
    if (pm->asb)
        return devm_mfd_add_devices(dev, PLATFORM_ID_NONE, bcm2835_power_devs,
                                    MFD_RES_SIZE(bcm2835_power_devs), nullptr, 0, nullptr);
    return 0;
}

static const of_device_id bcm2835_pm_of_match[] = {
    {.compatible = "brcm,bcm2835-pm-wdt"},
    {.compatible = "brcm,bcm2835-pm"},
    {.compatible = "brcm,bcm2711-pm"},
    {},
};

static platform_driver bcm2835_pm_driver = {
    .probe = bcm2835_pm_probe,
    .driver = {.name = "bcm2835-pm", .of_match_table = bcm2835_pm_of_match},
};
builtin_platform_driver(bcm2835_pm_driver);
