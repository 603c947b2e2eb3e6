// Device messages: "<driver> <device>: text" with the device's subsystem
// and key stored with the log record, and the probe-error reporters.
#include "base.h"
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/printk.h>
#include <ovrel/printk_ringbuffer.h>
#include <ovrel/sprintf.h>
#include <ovrel/string.h>
#include <ovrel/stat.h>
#include <ovrel/errno.h>

// The structured context of a device message: subsystem (class, else bus)
// and a key telling the device apart; nothing for a device with neither.
static void set_dev_info(const device *dev, dev_printk_info *dev_info)
{
    const char *subsys;

    memset(dev_info, 0, sizeof(*dev_info));

    if (dev->class_)
        subsys = dev->class_->name;
    else if (dev->bus)
        subsys = dev->bus->name;
    else
        return;

    (void)strscpy(dev_info->subsystem, subsys, sizeof(dev_info->subsystem));

    // Add device identifier DEVICE=:
    //   b12:8         block dev_t
    //   c127:3        char dev_t
    //   n8            netdev ifindex
    //   +sound:card0  subsystem:devname
    if (MAJOR(dev->devt)) {
        char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
        (void)snprintf(dev_info->device, sizeof(dev_info->device), "%c%u:%u", c, MAJOR(dev->devt),
                       MINOR(dev->devt));
    } else {
        // FIXME: network devices are keyed "n%u" by interface index once
        // the network stack gives them one; until then by name like the rest.
        (void)snprintf(dev_info->device, sizeof(dev_info->device), "+%s:%s", subsys, dev_name(dev));
    }
}

int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args)
{
    dev_printk_info dev_info;
    set_dev_info(dev, &dev_info);
    return vprintk_emit(0, level, dev_info.subsystem[0] ? &dev_info : nullptr, fmt, args);
}

int dev_printk_emit(int level, const device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = dev_vprintk_emit(level, dev, fmt, args);
    va_end(args);
    return r;
}

static void __dev_printk(const char *level, const device *dev, va_format *vaf)
{
    if (dev)
        (void)dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev),
                              vaf);
    else
        printk("%s(NULL device *): %pV", level, vaf);
}

void _dev_printk(const char *level, const device *dev, const char *fmt, ...)
{
    va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    __dev_printk(level, dev, &vaf);
    va_end(args);
}

#define define_dev_printk_level(func, kern_level)                    \
    void func(const device *dev, const char *fmt, ...)               \
    {                                                                \
        va_format vaf;                                               \
        va_list args;                                                \
        va_start(args, fmt);                                         \
        vaf.fmt = fmt;                                               \
        vaf.va = &args;                                              \
        __dev_printk(kern_level, dev, &vaf);                         \
        va_end(args);                                                \
    }

define_dev_printk_level(_dev_emerg, KERN_EMERG)
define_dev_printk_level(_dev_alert, KERN_ALERT)
define_dev_printk_level(_dev_crit, KERN_CRIT)
define_dev_printk_level(_dev_err, KERN_ERR)
define_dev_printk_level(_dev_warn, KERN_WARNING)
define_dev_printk_level(_dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

// The common part of dev_err_probe and dev_warn_probe: a deferral is only
// recorded, an allocation failure was reported by the allocator already.
static int __dev_probe_failed(const device *dev, int err, bool fatal, const char *fmt, va_list vargs)
{
    va_format vaf;
    va_list args;

    va_copy(args, vargs);
    vaf.fmt = fmt;
    vaf.va = &args;

    switch (err) {
    case -EPROBE_DEFER:
        device_set_deferred_probe_reason(dev, fmt, vargs);
        dev_dbg(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
        break;
    case -ENOMEM:
        break;
    default:
        if (fatal)
            dev_err(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
        else
            dev_warn(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
        break;
    }

    va_end(args);
    return err;
}

int dev_err_probe(const device *dev, int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // use dev_err_probe's own return value directly
    int ret = __dev_probe_failed(dev, err, true, fmt, args);
    va_end(args);
    return ret;
}

int dev_warn_probe(const device *dev, int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = __dev_probe_failed(dev, err, false, fmt, args);
    va_end(args);
    return ret;
}
