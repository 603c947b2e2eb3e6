// The driver core in the image: a fake bus whose devices and drivers meet in
// either order, deferred probing, probe failure and unbinding with managed
// resources, the platform bus's resources, names and forced drivers, and
// misc-device minors.
#include <ovrel/device.h>
#include <ovrel/device/bus.h>
#include <ovrel/device/driver.h>
#include <ovrel/delay.h>
#include <ovrel/errno.h>
#include <ovrel/irqflags.h>
#include <ovrel/stat.h>
#include <ovrel/ktest.h>
#include <ovrel/miscdevice.h>
#include <ovrel/platform_device.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/workqueue.h>
#include "../../drivers/base/base.h"
#include "ktest_user.h"

// ---- a fake bus -----------------------------------------------------------------------
//
// A device "kt-X-n" matches the driver "kt-X". Each driver counts its probes
// per device index; its behaviour is set per test.

struct kt_driver {
    // Embedded by value, so container_of can step from the dev->driver pointer the core hands to
    // the bus callbacks back to the counters around it. That holds as long as every driver put on
    // kt_bus is wrapped in a kt_driver.
    device_driver drv;
    // Indexed by the last character of the device name, so the names used with these drivers have
    // to end in a digit from 0 to 3.
    int probes[4];
    int removes;
    // Result of the probe; a null pointer means the probe simply succeeds.
    int (*behaviour)(device *dev);
};

// Prefix match that also demands a '-' right after the driver name: "kt-a" (n = 4) takes "kt-a-0"
// because character 4 is '-', but would refuse "kt-ab-0". Reading index n stays inside the string,
// since an equal prefix means the device name has at least n characters before its terminator.
static int kt_match(device *dev, const device_driver *drv)
{
    size_t n = strlen(drv->name);
    return !strncmp(dev_name(dev), drv->name, n) && dev_name(dev)[n] == '-';
}

static int kt_probe(device *dev)
{
    kt_driver *kd = container_of(dev->driver, kt_driver, drv);
    const char *name = dev_name(dev);
    // "kt-a-1" ends in '1', and '1' - '0' picks probes[1]. The count goes up before the behaviour
    // runs, so failed and deferred attempts are counted too; the retry checks rely on that.
    kd->probes[name[strlen(name) - 1] - '0']++;
    return kd->behaviour ? kd->behaviour(dev) : 0;
}

static void kt_remove(device *dev)
{
    container_of(dev->driver, kt_driver, drv)->removes++;
}

static const bus_type kt_bus = {
    .name = "ktbus",
    .match = kt_match,
    .probe = kt_probe,
    .remove = kt_remove,
};

// Runs when the last reference to a device from kt_add_device goes away. The cases therefore never
// free a device themselves; device_unregister is their last use of the pointer.
static void kt_dev_release(device *dev)
{
    kfree(dev);
}

// Returns a device already added to the bus, so a matching registered driver may have been probed
// before the caller gets the pointer. The caller ends its life with device_unregister; null means
// nothing was left behind.
static device *kt_add_device(const char *name)
{
    device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    // From here the memory belongs to the reference count.
    device_initialize(dev);
    dev->bus = &kt_bus;
    dev->release = kt_dev_release;
    // Either failure is undone by dropping the reference, which frees the memory through
    // kt_dev_release; a direct kfree would bypass the device's own clean-up, such as its name. The
    // name goes through "%s" so that it is not read as a format.
    if (dev_set_name(dev, "%s", name) || device_add(dev)) {
        put_device(dev);
        return nullptr;
    }
    return dev;
}

// Lets each case run alone or after others: the first caller registers the bus, later ones find it
// registered. No case unregisters it, so its state, such as the autoprobe switch, carries over
// from case to case.
static bool kt_bus_up(void)
{
    if (bus_to_subsys(&kt_bus))
        return true;
    return bus_register(&kt_bus) == 0;
}

static void kt_init_driver(kt_driver *kd, const char *name, int (*behaviour)(device *))
{
    // The drivers are static objects, so counters and the core's private pointer from an earlier
    // registration are wiped here. It must not be called on a driver that is still registered.
    memset(kd, 0, sizeof(*kd));
    kd->drv.name = name;
    kd->drv.bus = &kt_bus;
    kd->behaviour = behaviour;
}

KTEST(bus_binds_each_pair_once_in_either_order)
{
    KASSERT(kt_bus_up());
    static kt_driver a, b;
    kt_init_driver(&a, "kt-a", nullptr);
    kt_init_driver(&b, "kt-b", nullptr);

    // devices first, then drivers
    device *a0 = kt_add_device("kt-a-0");
    device *b0 = kt_add_device("kt-b-0");
    KASSERT(a0 && b0);
    // Nothing on the bus can match yet, so adding a device without a driver has to succeed and
    // leave it unbound.
    KEXPECT(!a0->driver && !b0->driver);
    KASSERT(driver_register(&a.drv) == 0);
    KASSERT(driver_register(&b.drv) == 0);
    // then more devices after the drivers
    device *a1 = kt_add_device("kt-a-1");
    device *b1 = kt_add_device("kt-b-1");
    KASSERT(a1 && b1);
    // Probing may finish outside the registering thread; the bindings and counters are read only
    // after it has settled.
    wait_for_device_probe();

    KEXPECT(a0->driver == &a.drv && a1->driver == &a.drv);
    KEXPECT(b0->driver == &b.drv && b1->driver == &b.drv);
    KEXPECT(a.probes[0] == 1 && a.probes[1] == 1 && b.probes[0] == 1 && b.probes[1] == 1);
    KEXPECT(device_is_bound(a0) && device_is_bound(b1));
    // a second registration of the same name is refused
    static kt_driver dup;
    kt_init_driver(&dup, "kt-a", nullptr);
    // The refusal goes by name on the same bus, since dup is a different object. The lookup that
    // follows shows that the failed attempt did not displace the first driver.
    KEXPECT(driver_register(&dup.drv) == -EBUSY);
    KEXPECT(driver_find("kt-a", &kt_bus) == &a.drv);

    // unregistering the driver unbinds its devices, newest bound first
    driver_unregister(&a.drv);
    // Two removes for one driver: one for a0, bound at driver registration, and one for a1, bound
    // when it was added. The devices themselves outlive their driver.
    KEXPECT(!a0->driver && !a1->driver && a.removes == 2);
    driver_unregister(&b.drv);
    KEXPECT(!b0->driver && b.removes == 2);
    device_unregister(a0);
    device_unregister(a1);
    device_unregister(b0);
    device_unregister(b1);
}

// ---- deferred probing ------------------------------------------------------------------

static bool kt_supplier_ready;

static int kt_defer_until_ready(device *dev)
{
    // dev_err_probe hands back the error it was given and, for -EPROBE_DEFER, keeps the message as
    // the device's deferral reason, which the case below reads back.
    if (!kt_supplier_ready)
        return dev_err_probe(dev, -EPROBE_DEFER, "waiting for the supplier\n");
    return 0;
}

static int kt_become_ready(device *dev)
{
    // Set inside the probe, before the supplier counts as bound, so the retry that its bind sets
    // off already finds the flag true.
    kt_supplier_ready = true;
    return 0;
}

KTEST(bus_deferred_probe_retried_when_another_driver_binds)
{
    KASSERT(kt_bus_up());
    static kt_driver consumer, supplier;
    kt_supplier_ready = false;
    kt_init_driver(&consumer, "kt-c", kt_defer_until_ready);
    kt_init_driver(&supplier, "kt-s", kt_become_ready);

    device *c0 = kt_add_device("kt-c-0");
    KASSERT(c0);
    KASSERT(driver_register(&consumer.drv) == 0);
    wait_for_device_probe();
    KEXPECT(!c0->driver && consumer.probes[0] == 1);
    // Starts as the opposite of the expected answer, so the check passes only if the call really
    // wrote it.
    bool pending = false;
    char *reason = driver_deferred_probe_reason(c0, &pending);
    KEXPECT(pending);
    KEXPECT(reason && !strcmp(reason, "kt-c: waiting for the supplier\n"));
    // The reason string is an allocated copy that the caller has to free.
    kfree(reason);

    // a successful bind anywhere retries the pending devices
    device *s0 = kt_add_device("kt-s-0");
    KASSERT(s0);
    KEXPECT(!s0->driver);
    // This bind is what gets c0 probed again; nothing here touches the consumer directly, hence
    // the waits before looking at it.
    KASSERT(driver_register(&supplier.drv) == 0);
    wait_for_device_probe();
    wait_for_device_probe();
    KEXPECT(s0->driver == &supplier.drv);
    // Two probes in total: the deferral at registration and one successful retry.
    KEXPECT(c0->driver == &consumer.drv && consumer.probes[0] == 2);
    reason = driver_deferred_probe_reason(c0, &pending);
    KEXPECT(!pending && !reason);

    // binding by hand: a deferring probe reads as "try again"
    driver_unregister(&consumer.drv);
    // Takes the supplier's flag back so that the consumer defers again, both when it is registered
    // and when it is attached by hand.
    kt_supplier_ready = false;
    KASSERT(driver_register(&consumer.drv) == 0);
    KEXPECT(device_driver_attach(&consumer.drv, c0) == -EAGAIN);
    driver_unregister(&consumer.drv);
    driver_unregister(&supplier.drv);
    device_unregister(c0);
    device_unregister(s0);
}

// ---- managed resources across probe and unbind ---------------------------------------------

static int kt_order[8];
// Each part of the case sets this back to 0 before it provokes releases, so the recorded order
// starts at index 0.
static int kt_order_len;

// Release action that logs which resource went. The number travels in the data pointer itself, so
// nothing has to stay allocated until the action runs; entries beyond the eighth are dropped.
static void kt_record(void *data)
{
    if (kt_order_len < 8)
        kt_order[kt_order_len++] = (int)(long)data;
}

// Takes both resources and only then fails, so any clean-up must come from the core. A 1 in
// kt_order proves that it happened; -ENOMEM instead of -EIO would mean the set-up itself failed.
static int kt_probe_fails_after_resources(device *dev)
{
    if (!devm_kzalloc(dev, 64, GFP_KERNEL) || devm_add_action(dev, kt_record, (void *)1L))
        return -ENOMEM;
    return -EIO;
}

// Registers actions 1, 2, 3 in that order, so a release newest first shows up as 3, 2, 1.
static int kt_probe_takes_three(device *dev)
{
    for (long i = 1; i <= 3; i++)
        if (devm_add_action(dev, kt_record, (void *)i))
            return -ENOMEM;
    return 0;
}

KTEST(bus_failed_probe_and_unbind_release_resources)
{
    KASSERT(kt_bus_up());
    static kt_driver failing, good;
    kt_init_driver(&failing, "kt-f", kt_probe_fails_after_resources);
    kt_init_driver(&good, "kt-g", kt_probe_takes_three);

    kt_order_len = 0;
    device *f0 = kt_add_device("kt-f-0");
    KASSERT(f0);
    KASSERT(driver_register(&failing.drv) == 0);
    // the failure left nothing behind: no driver, no resources, not deferred
    KEXPECT(failing.probes[0] == 1 && !f0->driver && !device_is_bound(f0));
    KEXPECT(list_empty(&f0->devres_list));
    KEXPECT(kt_order_len == 1 && kt_order[0] == 1);
    bool pending = true;
    // The returned reason may be null, which kfree accepts; only the pending flag matters here.
    kfree(driver_deferred_probe_reason(f0, &pending));
    KEXPECT(!pending);

    kt_order_len = 0;
    device *g0 = kt_add_device("kt-g-0");
    KASSERT(g0);
    KASSERT(driver_register(&good.drv) == 0);
    // The actions must stay quiet while the device is bound; an early entry would also spoil the
    // order checked after the unbind.
    KEXPECT(g0->driver == &good.drv && kt_order_len == 0);
    // Unbinds this one device and leaves the driver registered, so the releases seen next come
    // from the unbind alone.
    device_release_driver(g0);
    // remove ran, then the resources newest first
    KEXPECT(good.removes == 1 && !g0->driver);
    KEXPECT(kt_order_len == 3 && kt_order[0] == 3 && kt_order[1] == 2 && kt_order[2] == 1);
    KEXPECT(list_empty(&g0->devres_list));

    driver_unregister(&failing.drv);
    driver_unregister(&good.drv);
    device_unregister(f0);
    device_unregister(g0);
}

// ---- the platform bus -------------------------------------------------------------------

KTEST(bus_platform_resources_irqs_and_names)
{
    // Types are interleaved because lookups count within a type: the memory window in the last
    // slot is memory resource 1, and the interrupts 40 and 41 are numbers 0 and 1.
    static const resource res[] = {
        { .start = 0x7f00000000ULL, .end = 0x7f00000fffULL, .name = "regs", .flags = IORESOURCE_MEM },
        { .start = 40, .end = 40, .name = "rx", .flags = IORESOURCE_IRQ },
        { .start = 41, .end = 41, .name = "tx", .flags = IORESOURCE_IRQ },
        { .start = 0x7f00001000ULL, .end = 0x7f00001fffULL, .flags = IORESOURCE_MEM },
    };
    platform_device *pdev = platform_device_register_simple("kt-plat", PLATFORM_ID_AUTO, res, 4);
    KASSERT(!IS_ERR(pdev));
    KEXPECT(pdev->auto_id && !strncmp(dev_name(&pdev->dev), "kt-plat.", 8));
    // The last 5 characters are compared, the length of ".auto"; the number between prefix and
    // suffix depends on which ids are free.
    KEXPECT(!strcmp(dev_name(&pdev->dev) + strlen(dev_name(&pdev->dev)) - 5, ".auto"));
    KEXPECT(pdev->dev.parent == &platform_bus);

    resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 1);
    // A parent of iomem_resource shows that adding the device claimed the window in the global
    // tree, which the clash below depends on.
    KEXPECT(r && r->start == 0x7f00001000ULL && r->parent == &iomem_resource);
    // an unnamed resource takes the device's name
    KEXPECT(r && r->name && !strcmp(r->name, dev_name(&pdev->dev)));
    KEXPECT(platform_get_resource(pdev, IORESOURCE_MEM, 2) == nullptr);
    KEXPECT(platform_get_resource_byname(pdev, IORESOURCE_MEM, "regs") == platform_get_resource(pdev, IORESOURCE_MEM, 0));
    KEXPECT(platform_get_irq(pdev, 0) == 40 && platform_get_irq(pdev, 1) == 41);
    KEXPECT(platform_get_irq_optional(pdev, 2) == -ENXIO);
    KEXPECT(platform_irq_count(pdev) == 2);
    KEXPECT(platform_get_irq_byname(pdev, "tx") == 41);
    KEXPECT(platform_get_irq_byname_optional(pdev, "none") == -ENXIO);

    // a resource already claimed fails the add and undoes it all: the
    // earlier resource is released and the automatic id given back
    platform_device *clash = platform_device_alloc("kt-clash", PLATFORM_ID_AUTO);
    KASSERT(clash);
    // The first window, 0x2000 to 0x2fff past the base, is free and gets claimed. The second,
    // 0x1800 to 0x27ff, runs into the 0x1000 to 0x1fff window that pdev still holds, so the add
    // fails after one claim has succeeded.
    const resource clash_res[] = {
        { .start = 0x7f00002000ULL, .end = 0x7f00002fffULL, .flags = IORESOURCE_MEM },
        { .start = 0x7f00001800ULL, .end = 0x7f000027ffULL, .flags = IORESOURCE_MEM },
    };
    KASSERT(platform_device_add_resources(clash, clash_res, 2) == 0);
    KEXPECT(platform_device_add(clash) != 0);
    KEXPECT(clash->id == PLATFORM_ID_AUTO && !clash->auto_id);
    KEXPECT(clash->resources[0].parent == nullptr && clash->resources[1].parent == nullptr);
    // The add failed, so there is nothing to unregister; only the reference from the allocation is
    // dropped.
    platform_device_put(clash);

    // a second automatic device gets another number; deleting gives it back
    platform_device *second = platform_device_register_simple("kt-plat", PLATFORM_ID_AUTO, nullptr, 0);
    KASSERT(!IS_ERR(second));
    KEXPECT(second->id != pdev->id);
    // Saved first, because pdev may be gone once it is unregistered.
    int freed = pdev->id;
    platform_device_unregister(pdev);
    platform_device *third = platform_device_register_simple("kt-plat", PLATFORM_ID_AUTO, nullptr, 0);
    KASSERT(!IS_ERR(third));
    KEXPECT(third->id == freed);
    platform_device_unregister(second);
    platform_device_unregister(third);

    // fixed ids name "%s.%d", a single instance "%s"
    platform_device *one = platform_device_register_simple("kt-one", PLATFORM_ID_NONE, nullptr, 0);
    platform_device *five = platform_device_register_simple("kt-one", 5, nullptr, 0);
    KASSERT(!IS_ERR(one) && !IS_ERR(five));
    KEXPECT(!strcmp(dev_name(&one->dev), "kt-one") && !strcmp(dev_name(&five->dev), "kt-one.5"));
    platform_device_unregister(one);
    platform_device_unregister(five);
}

static int kt_plat_probes;

static int kt_plat_probe(platform_device *pdev)
{
    kt_plat_probes++;
    return 0;
}

KTEST(bus_platform_driver_override)
{
    static platform_driver drv = {
        .probe = kt_plat_probe,
        .driver = { .name = "kt-ovr" },
    };
    kt_plat_probes = 0;
    platform_device *pdev = platform_device_alloc("kt-ovr", PLATFORM_ID_NONE);
    KASSERT(pdev);
    KASSERT(driver_set_override(&pdev->dev, &pdev->driver_override, "other\n", 6) == 0);
    KEXPECT(pdev->driver_override && !strcmp(pdev->driver_override, "other"));
    KASSERT(platform_device_add(pdev) == 0);
    KASSERT(platform_driver_register(&drv) == 0);
    // the forced name is another driver's: the name match does not bind
    KEXPECT(!pdev->dev.driver && kt_plat_probes == 0);

    // a lone newline clears it, and the normal match binds again
    KASSERT(driver_set_override(&pdev->dev, &pdev->driver_override, "\n", 1) == 0);
    // Clearing the name does not bind by itself, so the attach is asked for explicitly; it answers
    // 1 when a driver was bound.
    KEXPECT(pdev->driver_override == nullptr);
    KEXPECT(device_attach(&pdev->dev) == 1);
    KEXPECT(pdev->dev.driver == &drv.driver && kt_plat_probes == 1);
    // and forcing this driver's own name keeps it matching
    KASSERT(driver_set_override(&pdev->dev, &pdev->driver_override, "kt-ovr", 6) == 0);
    // A reprobe drops the present binding and matches afresh, so the driver still being there is a
    // new decision made under the override.
    KEXPECT(device_reprobe(&pdev->dev) == 0 && pdev->dev.driver == &drv.driver);
    // An empty write of length 0 clears the override just as the lone newline did.
    KEXPECT(driver_set_override(&pdev->dev, &pdev->driver_override, "", 0) == 0 && !pdev->driver_override);

    platform_driver_unregister(&drv);
    KEXPECT(!pdev->dev.driver);
    platform_device_unregister(pdev);
}

KTEST(bus_platform_driver_probe_without_device)
{
    static platform_driver drv = { .driver = { .name = "kt-nodev" } };
    KEXPECT(platform_driver_probe(&drv, kt_plat_probe) == -ENODEV);
    // With no device to bind, the driver must not stay registered; a null private pointer shows
    // that the registration was undone.
    KEXPECT(drv.driver.p == nullptr);
}

// ---- system-core operations -------------------------------------------------------------

static int kt_sys_calls[8];
static int kt_sys_len;
// Number of the operation whose suspend fails; 0 lets them all succeed, since the numbers start at
// 1.
static int kt_sys_fail;
// Builds one suspend and resume pair that logs its calls: n for suspend, 10 + n for resume, so 12
// is the resume of the second. The suspend logs before it decides to fail, so a failing call
// leaves its entry too.
#define KT_SYS(n)                                                                         \
    static int kt_sys_suspend##n(void)                                                    \
    {                                                                                     \
        kt_sys_calls[kt_sys_len++] = n;                                                   \
        return kt_sys_fail == n ? -EIO : 0;                                               \
    }                                                                                     \
    static void kt_sys_resume##n(void) { kt_sys_calls[kt_sys_len++] = 10 + n; }        \
    static syscore_ops kt_sys##n = { .suspend = kt_sys_suspend##n, .resume = kt_sys_resume##n };
KT_SYS(1)
KT_SYS(2)
KT_SYS(3)

KTEST(bus_syscore_order_and_rollback)
{
    // The registration order sets the call order: suspend walks it backwards and resume forwards.
    register_syscore_ops(&kt_sys1);
    register_syscore_ops(&kt_sys2);
    register_syscore_ops(&kt_sys3);
    unsigned long flags;
    // System-core callbacks run with interrupts off. The results are only collected in here, and
    // the checks wait until interrupts are back on.
    local_irq_save(flags);
    kt_sys_len = 0;
    kt_sys_fail = 0;
    int ret = syscore_suspend();
    syscore_resume();
    // the second fails: the third, already suspended, is resumed; the first never runs
    int failing_len_before = kt_sys_len;
    kt_sys_fail = 2;
    int ret2 = syscore_suspend();
    local_irq_restore(flags);
    // Left registered, these would take part in any later suspend, and the second would still fail
    // it, because kt_sys_fail stays at 2.
    unregister_syscore_ops(&kt_sys1);
    unregister_syscore_ops(&kt_sys2);
    unregister_syscore_ops(&kt_sys3);

    KEXPECT(ret == 0 && ret2 == -EIO);
    KASSERT(failing_len_before == 6 && kt_sys_len == 9);
    static const int expect[] = { 3, 2, 1, 11, 12, 13, 3, 2, 13 };
    for (int i = 0; i < 9; i++)
        KEXPECT(kt_sys_calls[i] == expect[i]);
}

// ---- misc devices -----------------------------------------------------------------------

static const file_operations kt_misc_fops = {};

KTEST(bus_misc_minors)
{
    static miscdevice d1 = { .minor = MISC_DYNAMIC_MINOR, .name = "kt-misc1", .fops = &kt_misc_fops };
    static miscdevice d2 = { .minor = MISC_DYNAMIC_MINOR, .name = "kt-misc2", .fops = &kt_misc_fops };
    static miscdevice s1 = { .minor = 200, .name = "kt-misc3", .fops = &kt_misc_fops };
    static miscdevice s2 = { .minor = 200, .name = "kt-misc4", .fops = &kt_misc_fops };
    KASSERT(misc_register(&d1) == 0);
    KASSERT(misc_register(&d2) == 0);
    // dynamic minors are handed out from 127 downwards (others may hold some)
    KEXPECT(d1.minor <= 127 && d2.minor < d1.minor);
    KEXPECT(d1.this_device && MINOR(d1.this_device->devt) == (unsigned)d1.minor);
    KASSERT(misc_register(&s1) == 0);
    // A fixed minor has one owner at a time: s2 is refused while s1 holds 200 and accepted once s1
    // has let it go.
    KEXPECT(misc_register(&s2) == -EBUSY);
    misc_deregister(&s1);
    KEXPECT(misc_register(&s2) == 0);
    int first = d1.minor;
    misc_deregister(&d1);
    misc_deregister(&d2);
    misc_deregister(&s2);
    // Registration stored the number it picked in this field. Without the reset, the next call
    // would ask for that number as a fixed minor and would not exercise the dynamic choice.
    d1.minor = MISC_DYNAMIC_MINOR;
    KASSERT(misc_register(&d1) == 0);
    KEXPECT(d1.minor == first);
    misc_deregister(&d1);
}

// ---- memory devices ---------------------------------------------------------------------

KTEST(bus_memory_devices_from_user)
{
    int status = -1;
    KASSERT(ktest_user_run_named("bus_memdev", &status) == 0);
    // The exit code names the failed check: a status of 768 is 3 << 8, so check 3. A program ended
    // by a signal prints check 0, as the signal sits in the low bits.
    if (status != 0)
        pr_err("ktest: user program bus_memdev: check %d\n", ktest_wexitstatus(status));
    KEXPECT(status == 0);
}

// ---- the bus's sysfs files -------------------------------------------------------------

KTEST(bus_sysfs_control_files)
{
    KASSERT(kt_bus_up());
    static kt_driver u, v;
    kt_init_driver(&u, "kt-u", nullptr);
    kt_init_driver(&v, "kt-v", nullptr);
    KASSERT(driver_register(&u.drv) == 0);
    KASSERT(driver_register(&v.drv) == 0);
    device *u0 = kt_add_device("kt-u-0");
    KASSERT(u0 && u0->driver == &u.drv);
    // With autoprobe off, v0 stays unbound although its driver is already registered, which leaves
    // the binding to the user program.
    bus_to_subsys(&kt_bus)->drivers_autoprobe = 0;
    device *v0 = kt_add_device("kt-v-0");
    KASSERT(v0);
    KEXPECT(!v0->driver);

    int status = -1;
    KASSERT(ktest_user_run_named("bus_sysfs", &status) == 0);
    // The bus is shared with the timeout case below, which needs automatic probing to see its
    // device probed at registration.
    bus_to_subsys(&kt_bus)->drivers_autoprobe = 1;
    // Exit code 100 is how the program reports that there is no sysfs. The devices and drivers are
    // taken down before KSKIP because it leaves the case.
    if (status > 0 && ktest_wexitstatus(status) == 100) {
        device_unregister(u0);
        device_unregister(v0);
        driver_unregister(&u.drv);
        driver_unregister(&v.drv);
        KSKIP("no sysfs to mount");
    }
    if (status != 0)
        pr_err("ktest: user program bus_sysfs: check %d\n", ktest_wexitstatus(status));
    KEXPECT(status == 0);
    // The second probe and the single remove come from the user program, which unbound u0 and
    // bound it again. For v0 the one probe is the program's doing as well.
    KEXPECT(u0->driver == &u.drv && u.probes[0] == 2 && u.removes == 1);
    KEXPECT(v0->driver == &v.drv && v.probes[0] == 1);
    device_unregister(u0);
    device_unregister(v0);
    driver_unregister(&u.drv);
    driver_unregister(&v.drv);
}

// ---- the deferred-probe timeout ----------------------------------------------------------
// Last of the cases: it waits for the timeout (the scenario boots with a
// short one), after which optional dependencies stop deferring and every
// device still pending is named in the log.

static int kt_always_defer(device *dev)
{
    // Returned on every probe, so the device can never bind and is still pending when the timeout
    // strikes.
    return -EPROBE_DEFER;
}

KTEST(bus_deferred_probe_timeout)
{
    if (driver_deferred_probe_timeout <= 0)
        KSKIP("the deferred-probe timeout has already passed");
    KASSERT(kt_bus_up());
    static kt_driver waiting;
    kt_init_driver(&waiting, "kt-d", kt_always_defer);
    device *d0 = kt_add_device("kt-d-0");
    KASSERT(d0);
    KASSERT(driver_register(&waiting.drv) == 0);
    KEXPECT(!d0->driver && waiting.probes[0] == 1);
    // While the timeout is still running, a missing dependency is answered with "defer"; the same
    // question gets -ETIMEDOUT once it has passed.
    KEXPECT(driver_deferred_probe_check_state(d0) == -EPROBE_DEFER);
    // Polls every 100 ms, at most 300 times, so a timeout that never fires ends the wait after
    // about 30 seconds and fails the check below instead of hanging.
    for (int i = 0; i < 300 && driver_deferred_probe_timeout > 0; i++)
        msleep(100);
    // the timeout work clears the timeout first and names the pending
    // devices last: let it finish before the device goes
    flush_workqueue(system_wq);
    wait_for_device_probe();
    KEXPECT(driver_deferred_probe_timeout == 0);
    KEXPECT(driver_deferred_probe_check_state(d0) == -ETIMEDOUT);
    // the timeout retried it at least once more
    KEXPECT(waiting.probes[0] >= 2 && !d0->driver);
    driver_unregister(&waiting.drv);
    device_unregister(d0);
}
