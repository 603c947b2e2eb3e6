#pragma once
// What the power-management block driver hands its children: the device
// and its mapped register windows (the optional ones may be null).
#include <ovrel/types.h>
#include <ovrel/compiler.h>

struct device;

struct bcm2835_pm {
    device *dev;
    void __iomem *base;
    void __iomem *asb;
    void __iomem *rpivid_asb;
};
