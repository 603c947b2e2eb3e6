/*
 * Declares the calls that link a device to its device-tree node: finding its match-table entry and
 * that entry's data, registering platform devices, and building alias strings. Devices are passed
 * only by pointer, so forward declarations are enough here.
 */
#pragma once
// Device-tree matching, module aliases and DMA set-up of devices that came
// from device-tree nodes.
#include <ovrel/of.h>

struct device;
struct platform_device;
struct kobj_uevent_env;

const of_device_id *of_match_device(const of_device_id *matches, const device *dev);
const void *of_device_get_match_data(const device *dev);
void of_device_make_bus_id(device *dev);
int of_device_add(platform_device *pdev);
int of_device_register(platform_device *ofdev);
void of_device_unregister(platform_device *ofdev);
ssize_t of_device_get_modalias(const device *dev, char *str, ssize_t len);
ssize_t of_device_modalias(device *dev, char *str, ssize_t len);
int of_device_request_module(device *dev);
int of_device_uevent_modalias(const device *dev, kobj_uevent_env *env);
void of_device_uevent(const device *dev, kobj_uevent_env *env);
int of_dma_configure_id(device *dev, device_node *np, bool force_dma, const u32 *id);
// For callers with no id to supply: passes a null id and returns the result unchanged.
static inline int of_dma_configure(device *dev, device_node *np, bool force_dma)
{
    return of_dma_configure_id(dev, np, force_dma, nullptr);
}
