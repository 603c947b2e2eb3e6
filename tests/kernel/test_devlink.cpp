// Dependencies between devices in the image: device links between fake
// platform devices (probe order, deferral reasons, unbinding consumers first,
// sync_state, the "devlink" class entries), links derived from firmware
// nodes (including a cycle), aggregate devices and their components, the
// auxiliary bus and software-node properties read through the firmware-node
// interface.
#include <ovrel/auxiliary_bus.h>
#include <ovrel/component.h>
#include <ovrel/device.h>
#include <ovrel/device/class.h>
#include <ovrel/device/driver.h>
#include <ovrel/device/link.h>
#include <ovrel/errno.h>
#include <ovrel/kernfs.h>
#include <ovrel/kernel.h>
#include <ovrel/kobject.h>
#include <ovrel/ktest.h>
#include <ovrel/platform_device.h>
#include <ovrel/property.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include "../../drivers/base/base.h"

// ---- helpers ------------------------------------------------------------------------------

// A platform driver that counts probes, removes and sync_state calls.
struct dl_driver {
    // Embedded so that the callbacks can get from the bound driver back to the counters with
    // container_of.
    platform_driver pdrv;
    int probes, removes, syncs;
};

static int dl_probe(platform_device *pdev)
{
    // The device's driver pointer is already set while probe runs, so it leads to the dl_driver
    // that is being bound. That lets one set of callbacks serve every driver in these cases, each
    // with its own counters.
    container_of(to_platform_driver(pdev->dev.driver), dl_driver, pdrv)->probes++;
    return 0;
}

static void dl_remove(platform_device *pdev)
{
    container_of(to_platform_driver(pdev->dev.driver), dl_driver, pdrv)->removes++;
}

static void dl_sync_state(device *dev)
{
    container_of(to_platform_driver(dev->driver), dl_driver, pdrv)->syncs++;
}

// Fills in and registers a driver. Registration can probe matching devices before it returns, so
// the callbacks and zeroed counters must be in place first. The memset also wipes the embedded
// driver, so d must not be registered at the time of the call.
static int dl_driver_register(dl_driver *d, const char *name, bool sync)
{
    memset(d, 0, sizeof(*d));
    d->pdrv.probe = dl_probe;
    d->pdrv.remove_void = dl_remove;
    d->pdrv.driver.name = name;
    // Without this callback the syncs counter stays at zero.
    if (sync)
        d->pdrv.driver.sync_state = dl_sync_state;
    return platform_driver_register(&d->pdrv);
}

// Registers a platform device that binds to the driver of the same name. Errors come back as null,
// so callers need one plain check.
static platform_device *dl_device(const char *name, fwnode_handle *fwnode = nullptr)
{
    platform_device_spec spec = {};
    spec.name = name;
    // -1 asks for a name without a number, so the device is called "dl-sup" and not "dl-sup.0";
    // the expected link and directory names rely on this.
    spec.id = -1;
    spec.fwnode = fwnode;
    platform_device *pdev = platform_device_register_full(&spec);
    return IS_ERR(pdev) ? nullptr : pdev;
}

// The reference from the lookup is dropped at once. Afterwards the pointer is compared with null
// but not followed, so the answer holds for the moment of the lookup.
static bool has_entry(kernfs_node *dir, const char *name)
{
    kernfs_node *kn = kernfs_find_and_get(dir, name);
    kernfs_put(kn);
    return kn != nullptr;
}

// What a file of a link's directory shows.
static const char *link_file(device_link *link, const char *file, char *buf)
{
    // show functions write into a page of their own
    alignas(PAGE_SIZE) static char page[PAGE_SIZE];
    // An attribute name that is not found leaves the page as an empty string, which then fails the
    // caller's comparison.
    page[0] = 0;
    // Calls the show function straight from the class's first attribute group, without opening a
    // file in sysfs. The text is then cut to 64 bytes, so buf must have room for that many.
    for (attribute **a = link->link_dev.class_->dev_groups[0]->attrs; *a; a++)
        if (!strcmp((*a)->name, file))
            container_of(*a, device_attribute, attr)->show(&link->link_dev, nullptr, page);
    strscpy(buf, page, 64);
    return buf;
}

// Walks the supplier's list of consumers and returns the first link to this consumer, or null. No
// reference is taken, so the pointer is good only while the link itself exists.
static device_link *find_link(device *sup, device *con)
{
    device_link *link;
    list_for_each_entry(link, &sup->links.consumers, s_node)
        if (link->consumer == con)
            return link;
    return nullptr;
}

// ---- managed links -----------------------------------------------------------------------

KTEST(devlink_consumer_waits_and_unbinds_first)
{
    static dl_driver sup_drv, con_drv;
    platform_device *sup = dl_device("dl-sup");
    platform_device *con = dl_device("dl-con");
    KASSERT(sup && con);
    // The first argument is the consumer and the second the supplier. Neither has a driver yet, so
    // the link starts out dormant.
    device_link *link = device_link_add(&con->dev, &sup->dev, DL_FLAG_AUTOPROBE_CONSUMER);
    KASSERT(link);
    char buf[64];
    // The name is built from bus and device name on each side, supplier first.
    KEXPECT(!strcmp(dev_name(&link->link_dev), "platform:dl-sup--platform:dl-con"));
    KEXPECT(!strcmp(link_file(link, "status", buf), "dormant\n"));
    KEXPECT(!strcmp(link_file(link, "auto_remove_on", buf), "never\n"));
    KEXPECT(!strcmp(link_file(link, "sync_state_only", buf), "0\n"));
    // the class directory and the links on both sides
    KEXPECT(has_entry(link->link_dev.class_->p->subsys.kobj.sd, "platform:dl-sup--platform:dl-con"));
    KEXPECT(has_entry(sup->dev.kobj.sd, "consumer:platform:dl-con"));
    KEXPECT(has_entry(con->dev.kobj.sd, "supplier:platform:dl-sup"));
    KEXPECT(has_entry(link->link_dev.kobj.sd, "supplier") && has_entry(link->link_dev.kobj.sd, "consumer"));

    // the consumer's driver comes first: it waits, with the reason recorded
    KASSERT(dl_driver_register(&con_drv, "dl-con", false) == 0);
    // Registering the driver succeeds although its device cannot bind. The probe counter stays at
    // zero because the supplier check comes before the driver's own probe function.
    KEXPECT(!con->dev.driver && con_drv.probes == 0);
    bool pending = false;
    // The reason is an allocated string that the caller has to free.
    char *reason = driver_deferred_probe_reason(&con->dev, &pending);
    KEXPECT(pending && reason && strstr(reason, "supplier dl-sup not ready"));
    kfree(reason);

    // the supplier binds and the consumer follows
    KASSERT(dl_driver_register(&sup_drv, "dl-sup", false) == 0);
    // The deferred consumer is retried in the background, so the test waits for probing to settle
    // before it looks at either device. One probe in total confirms that the earlier deferral did
    // not reach dl_probe.
    wait_for_device_probe();
    KEXPECT(sup->dev.driver && con->dev.driver && con_drv.probes == 1);
    KEXPECT(link->status == DL_STATE_ACTIVE);
    KEXPECT(!strcmp(link_file(link, "status", buf), "active\n"));

    // the same request again gives the same link; the reverse is refused
    KEXPECT(device_link_add(&con->dev, &sup->dev, DL_FLAG_AUTOPROBE_CONSUMER) == link);
    // The existing link already makes dl-con depend on dl-sup. An ordinary link the other way
    // would close a loop in which each device waits for the other.
    KEXPECT(!device_link_add(&sup->dev, &con->dev, 0));
    device_link *sso = device_link_add(&sup->dev, &con->dev, DL_FLAG_SYNC_STATE_ONLY);
    KEXPECT(!sso); // only while the consumer has no driver

    // unbinding the supplier takes the consumer down first
    device_driver_detach(&sup->dev);
    KEXPECT(!sup->dev.driver && !con->dev.driver);
    KEXPECT(con_drv.removes == 1 && sup_drv.removes == 1);
    // The link outlives the unbinding and goes back to its first state, ready for the next time
    // the drivers bind.
    KEXPECT(link->status == DL_STATE_DORMANT);

    // Teardown starts with the consumer, so the supplier goes last. Links are released in the
    // background, hence the wait before the drivers are unregistered.
    platform_device_unregister(con);
    platform_device_unregister(sup);
    device_link_wait_removal();
    platform_driver_unregister(&con_drv.pdrv);
    platform_driver_unregister(&sup_drv.pdrv);
}

KTEST(devlink_flags_and_lifetimes)
{
    platform_device *a = dl_device("dl-fa");
    platform_device *b = dl_device("dl-fb");
    KASSERT(a && b);
    // flag sets that make no sense are refused
    KEXPECT(!device_link_add(&b->dev, &a->dev, DL_FLAG_STATELESS | DL_FLAG_AUTOREMOVE_CONSUMER));
    // DL_FLAG_MANAGED is set by the driver core itself and is not for callers to pass.
    KEXPECT(!device_link_add(&b->dev, &a->dev, DL_FLAG_MANAGED));
    KEXPECT(!device_link_add(&b->dev, &b->dev, 0));
    // a sync-state-only link in the reverse direction is allowed
    device_link *l = device_link_add(&b->dev, &a->dev, DL_FLAG_AUTOREMOVE_SUPPLIER);
    KASSERT(l);
    device_link *r = device_link_add(&a->dev, &b->dev, DL_FLAG_SYNC_STATE_ONLY);
    KEXPECT(r && r != l);
    char buf[64];
    KEXPECT(!strcmp(link_file(l, "auto_remove_on", buf), "supplier unbind\n"));
    if (r)
        KEXPECT(!strcmp(link_file(r, "sync_state_only", buf), "1\n"));
    // a stateless reference on the managed link: dropped with device_link_del
    KEXPECT(device_link_add(&b->dev, &a->dev, DL_FLAG_STATELESS) == l);
    // Drops just the stateless reference taken above. The managed link stays, as the lookup on the
    // next line confirms.
    device_link_del(l);
    KEXPECT(find_link(&a->dev, &b->dev) == l);

    // binding and unbinding the supplier removes an autoremove-supplier link
    static dl_driver da;
    KASSERT(dl_driver_register(&da, "dl-fa", false) == 0);
    // dl-fb has no driver, so the link gets as far as available: the supplier is ready but no
    // consumer is using it.
    KEXPECT(a->dev.driver && l->status == DL_STATE_AVAILABLE);
    device_driver_detach(&a->dev);
    // The detach has removed the link, so l must not be followed from here on. The lookup goes
    // through the two devices instead.
    KEXPECT(!find_link(&a->dev, &b->dev));

    platform_device_unregister(b);
    platform_device_unregister(a);
    device_link_wait_removal();
    platform_driver_unregister(&da.pdrv);
}

KTEST(devlink_sync_state_waits_for_all_consumers)
{
    static dl_driver sd, cd;
    platform_device *sup = dl_device("dl-ssup");
    platform_device *c1 = dl_device("dl-scon");
    platform_device *c2 = dl_device("dl-sother"); // never gets a driver
    KASSERT(sup && c1 && c2);
    // Only c1 is linked to this supplier; c2 is kept for the second one.
    KASSERT(device_link_add(&c1->dev, &sup->dev, DL_FLAG_AUTOPROBE_CONSUMER));
    // The supplier's driver is registered first, so the supplier binds while c1 is still unbound.
    // The sync_state call therefore has to be held back until c1 follows.
    KASSERT(dl_driver_register(&sd, "dl-ssup", true) == 0);
    KASSERT(dl_driver_register(&cd, "dl-scon", false) == 0);
    wait_for_device_probe();
    KEXPECT(sup->dev.driver && c1->dev.driver);
    // once, when its only consumer bound
    KEXPECT(sd.syncs == 1);

    // a second supplier with a consumer that never probes gets no call
    static dl_driver sd2;
    platform_device *sup2 = dl_device("dl-ssup2");
    // With flags 0 the link is still a managed one, so it counts when the core decides whether
    // sync_state is due.
    KASSERT(sup2 && device_link_add(&c2->dev, &sup2->dev, 0));
    KASSERT(dl_driver_register(&sd2, "dl-ssup2", true) == 0);
    wait_for_device_probe();
    // The supplier itself does bind; only its sync_state call is withheld, because c2 stays
    // without a driver.
    KEXPECT(sup2->dev.driver && sd2.syncs == 0);

    platform_device_unregister(c1);
    platform_device_unregister(c2);
    platform_device_unregister(sup);
    platform_device_unregister(sup2);
    device_link_wait_removal();
    platform_driver_unregister(&sd.pdrv);
    platform_driver_unregister(&sd2.pdrv);
    platform_driver_unregister(&cd.pdrv);
}

// ---- links from firmware nodes ----------------------------------------------------------

KTEST(devlink_firmware_links_order_probing)
{
    // The nodes carry nothing but names. Their dependencies come entirely from the
    // fwnode_link_add() calls below, where the first argument is the consumer and the second the
    // supplier.
    static const software_node na = {"dl-node-a"}, nb = {"dl-node-b"};
    static const software_node nc = {"dl-node-c"}, nd = {"dl-node-d"};
    KASSERT(software_node_register(&na) == 0 && software_node_register(&nb) == 0);
    KASSERT(software_node_register(&nc) == 0 && software_node_register(&nd) == 0);
    fwnode_handle *fa = software_node_fwnode(&na), *fb = software_node_fwnode(&nb);
    fwnode_handle *fc = software_node_fwnode(&nc), *fd = software_node_fwnode(&nd);
    KASSERT(fwnode_link_add(fb, fa) == 0);
    // c and d depend on each other
    KASSERT(fwnode_link_add(fc, fd) == 0 && fwnode_link_add(fd, fc) == 0);

    static dl_driver da, db, dc, dd;
    // Both drivers are in place before any device exists, so a missing driver cannot be the reason
    // why dl-fw-b stays unbound; the firmware link must be holding it back.
    KASSERT(dl_driver_register(&db, "dl-fw-b", false) == 0);
    KASSERT(dl_driver_register(&da, "dl-fw-a", false) == 0);
    // the consumer's device comes first: it waits for a supplier not yet there
    platform_device *b = dl_device("dl-fw-b", fb);
    KASSERT(b);
    KEXPECT(!b->dev.driver);
    KEXPECT(has_entry(b->dev.kobj.sd, "waiting_for_supplier"));
    bool pending = false;
    char *reason = driver_deferred_probe_reason(&b->dev, &pending);
    KEXPECT(reason && strstr(reason, "wait for supplier dl-node-a"));
    kfree(reason);

    // Once the supplier's device exists, the link between the nodes can be turned into a real
    // device link and the consumer can be probed again.
    platform_device *a = dl_device("dl-fw-a", fa);
    KASSERT(a);
    wait_for_device_probe();
    KEXPECT(a->dev.driver && b->dev.driver);
    device_link *l = find_link(&a->dev, &b->dev);
    // The inferred flag tells a link derived from firmware nodes from one that a driver asked for.
    KEXPECT(l && (l->flags & DL_FLAG_INFERRED) && l->status == DL_STATE_ACTIVE);
    // The node link has been used up by the conversion, so the node no longer lists a supplier and
    // the waiting_for_supplier file disappears with it.
    KEXPECT(list_empty(&fb->suppliers));
    KEXPECT(!has_entry(b->dev.kobj.sd, "waiting_for_supplier"));

    // a cycle does not block either side
    KASSERT(dl_driver_register(&dc, "dl-fw-c", false) == 0);
    KASSERT(dl_driver_register(&dd, "dl-fw-d", false) == 0);
    platform_device *c = dl_device("dl-fw-c", fc);
    platform_device *d = dl_device("dl-fw-d", fd);
    KASSERT(c && d);
    wait_for_device_probe();
    // If the loop were taken at face value, each device would wait for the other forever. Both
    // binding shows that the cycle was recognised and its ordering relaxed.
    KEXPECT(c->dev.driver && d->dev.driver);

    platform_device_unregister(b);
    platform_device_unregister(a);
    platform_device_unregister(c);
    platform_device_unregister(d);
    device_link_wait_removal();
    platform_driver_unregister(&da.pdrv);
    platform_driver_unregister(&db.pdrv);
    platform_driver_unregister(&dc.pdrv);
    platform_driver_unregister(&dd.pdrv);
    // The nodes go last because the devices refer to them until they are unregistered.
    software_node_unregister(&nd);
    software_node_unregister(&nc);
    software_node_unregister(&nb);
    software_node_unregister(&na);
}

// ---- aggregate devices ------------------------------------------------------------------

static int agg_binds, agg_unbinds, comp_binds, comp_unbinds;

// The bind and unbind callbacks only count. The totals are not reset anywhere, so the expected
// values below are running sums over the whole case.
static int comp_bind(device *comp, device *master, void *data)
{
    comp_binds++;
    return 0;
}
static void comp_unbind(device *comp, device *master, void *data) { comp_unbinds++; }
static const component_ops dl_comp_ops = {comp_bind, comp_unbind};

static int agg_bind(device *master)
{
    agg_binds++;
    // This call reaches comp_bind for each matched component. Its result is passed on, so a
    // component that fails to bind makes the aggregate fail as well.
    return component_bind_all(master, nullptr);
}
static void agg_unbind(device *master)
{
    agg_unbinds++;
    // The mirror of agg_bind: the aggregate takes its components down itself.
    component_unbind_all(master, nullptr);
}
static const component_master_ops dl_agg_ops = {agg_bind, agg_unbind};

KTEST(devlink_component_aggregate_binds_when_complete)
{
    platform_device *m = dl_device("dl-agg");
    platform_device *ca = dl_device("dl-comp-a");
    platform_device *cb = dl_device("dl-comp-b");
    KASSERT(m && ca && cb);
    // Starts as null; the first component_match_add() creates the list and later calls extend it.
    component_match *match = nullptr;
    component_match_add(&m->dev, &match, component_compare_dev, &ca->dev);
    // The name ends in a newline, as text written to sysfs does, and must still match dl-comp-b.
    component_match_add(&m->dev, &match, component_compare_dev_name, (void *)"dl-comp-b\n");
    // the same component named twice binds once
    component_match_add(&m->dev, &match, component_compare_dev, &ca->dev);
    KASSERT(!IS_ERR_OR_NULL(match));
    KASSERT(component_master_add_with_match(&m->dev, &dl_agg_ops, match) == 0);

    // B first, then A: bound only when both are there
    KASSERT(component_add(&cb->dev, &dl_comp_ops) == 0);
    // One of the two components is present, so the aggregate must not be bound yet.
    KEXPECT(agg_binds == 0);
    KASSERT(component_add(&ca->dev, &dl_comp_ops) == 0);
    // Three match entries name two components. A count of 3 here would mean that dl-comp-a was
    // bound twice.
    KEXPECT(agg_binds == 1 && comp_binds == 2);

    // removing B takes the aggregate down once; B coming back brings it up
    component_del(&cb->dev, &dl_comp_ops);
    // Losing one component unbinds both, since the aggregate works only as a whole: comp_unbinds
    // goes from 0 to 2 although just B was removed.
    KEXPECT(agg_unbinds == 1 && comp_unbinds == 2);
    KASSERT(component_add(&cb->dev, &dl_comp_ops) == 0);
    KEXPECT(agg_binds == 2 && comp_binds == 4);

    // Removing the aggregate while it is bound unbinds it, which makes the second unbind. The
    // component_del() calls that follow find no aggregate to take down, so the count has to stay
    // at 2.
    component_master_del(&m->dev, &dl_agg_ops);
    KEXPECT(agg_unbinds == 2);
    component_del(&ca->dev, &dl_comp_ops);
    component_del(&cb->dev, &dl_comp_ops);
    KEXPECT(agg_unbinds == 2);
    platform_device_unregister(cb);
    platform_device_unregister(ca);
    platform_device_unregister(m);
}

// ---- the auxiliary bus ------------------------------------------------------------------

static int aux_probes;
static int aux_probe(auxiliary_device *auxdev, const auxiliary_id_entry *id)
{
    aux_probes++;
    // Keeps the matched table entry as driver data, so the test can tell which row of the id table
    // led to the bind.
    auxiliary_set_drvdata(auxdev, (void *)id);
    return 0;
}

// The devices are static, so there is nothing to free, but the driver core expects a release
// function on every device.
static void aux_release(device *dev) {}

KTEST(devlink_auxiliary_names_and_matching)
{
    platform_device *parent = dl_device("dl-aux-parent");
    KASSERT(parent);
    static auxiliary_device ad, ad2;
    // The devices are static, and clearing them gives the device core a blank object to
    // initialise.
    memset(&ad, 0, sizeof(ad));
    memset(&ad2, 0, sizeof(ad2));
    ad.name = "foo";
    ad.id = 0;
    ad.dev.parent = &parent->dev;
    ad.dev.release = aux_release;
    ad2.name = "bar";
    ad2.id = 7;
    ad2.dev.parent = &parent->dev;
    ad2.dev.release = aux_release;
    // Registration has two steps, init and then add, which the teardown undoes in reverse with
    // delete and then uninit. The add step builds the device name from module name, device name
    // and id.
    KASSERT(auxiliary_device_init(&ad) == 0 && __auxiliary_device_add(&ad, "dlmod") == 0);
    KASSERT(auxiliary_device_init(&ad2) == 0 && __auxiliary_device_add(&ad2, "dl.mod") == 0);
    KEXPECT(!strcmp(dev_name(&ad.dev), "dlmod.foo.0"));
    KEXPECT(!strcmp(dev_name(&ad2.dev), "dl.mod.bar.7"));

    // a prefix of the name does not match; names with several dots do
    static const auxiliary_id_entry short_ids[] = {{"dlmod.fo"}, {""}};
    // An empty name ends each table. The part of the device name before its last dot is compared
    // as a whole: "dl.mod.bar.7" gives "dl.mod.bar" and matches the first row, while "dlmod.foo.0"
    // gives "dlmod.foo", which "dlmod.fo" above does not equal.
    static const auxiliary_id_entry ids[] = {{"dl.mod.bar"}, {"dlmod.foo"}, {""}};
    static auxiliary_driver shortd, d;
    memset(&shortd, 0, sizeof(shortd));
    shortd.probe = aux_probe;
    shortd.id_list = short_ids;
    KASSERT(__auxiliary_driver_register(&shortd, nullptr, "dlshort") == 0);
    // The driver registers without error but finds no device, so the shared probe counter is still
    // zero for the driver that follows.
    KEXPECT(!ad.dev.driver && aux_probes == 0);
    memset(&d, 0, sizeof(d));
    d.probe = aux_probe;
    d.name = "drv";
    d.id_list = ids;
    KASSERT(__auxiliary_driver_register(&d, nullptr, "dlmod") == 0);
    // The driver's name gets the module name in front, just as the device names do.
    KEXPECT(!strcmp(d.driver.name, "dlmod.drv"));
    KEXPECT(ad.dev.driver == &d.driver && ad2.dev.driver == &d.driver && aux_probes == 2);
    // Each device remembers the row that matched it, so the order of the table does not matter to
    // the result.
    KEXPECT(auxiliary_get_drvdata(&ad) == &ids[1] && auxiliary_get_drvdata(&ad2) == &ids[0]);

    // the uevent's module alias stops at the last dot
    kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
    KASSERT(env);
    KEXPECT(ad.dev.bus->uevent(&ad.dev, env) == 0);
    // The environment was allocated zeroed, so an index of 1 means that exactly one variable was
    // added. The alias leaves out the trailing ".0" because it has to match the id table and not a
    // single device.
    KEXPECT(env->envp_idx == 1 && !strcmp(env->envp[0], "MODALIAS=auxiliary:dlmod.foo"));
    kfree(env);

    auxiliary_device_delete(&ad);
    auxiliary_device_uninit(&ad);
    auxiliary_device_delete(&ad2);
    auxiliary_device_uninit(&ad2);
    auxiliary_driver_unregister(&d);
    auxiliary_driver_unregister(&shortd);
    platform_device_unregister(parent);
}

// ---- software nodes ---------------------------------------------------------------------

KTEST(devlink_software_node_properties)
{
    static const u8 bytes[3] = {1, 2, 3};
    static const char *names[] = {"first", "second"};
    static const software_node target = {"dl-sw-target"};
    static const software_node_reference refs[] = {{&target, 2, {5, 6}}};
    // Lengths are in bytes, not elements. An inline entry holds its value itself, while the others
    // point at separate storage. The empty entry ends the list, and the checks on the copy further
    // down rely on the order: index 0 is "bytes", 2 is "label" and 3 is "names".
    static const property_entry props[] = {
        {.name = "bytes", .length = 3, .type = DEV_PROP_U8, .pointer = bytes},
        {.name = "word", .length = 4, .is_inline = true, .type = DEV_PROP_U32, .value = {.u32_data = {42}}},
        {.name = "label", .length = sizeof(char *), .is_inline = true, .type = DEV_PROP_STRING,
         .value = {.str = {"hello"}}},
        {.name = "names", .length = sizeof(names), .type = DEV_PROP_STRING, .pointer = names},
        {.name = "ref", .length = sizeof(refs), .type = DEV_PROP_REF, .pointer = refs},
        {},
    };
    static const software_node node = {"dl-sw-node", nullptr, props};
    KASSERT(software_node_register(&target) == 0);
    KASSERT(software_node_register(&node) == 0);
    // A software node can be registered once at a time; the second attempt is refused and leaves
    // the first in place.
    KEXPECT(software_node_register(&node) == -EEXIST);
    fwnode_handle *fw = software_node_fwnode(&node);
    KASSERT(fw && is_software_node(fw) && to_software_node(fw) == &node);

    u8 b3[3];
    u16 w2[2];
    u32 word = 0;
    KEXPECT(fwnode_property_read_u8_array(fw, "bytes", b3, 3) == 0 && b3[2] == 3);
    // Two 16-bit values need 4 bytes but the property holds 3, so the read is refused rather than
    // cut short.
    KEXPECT(fwnode_property_read_u16_array(fw, "bytes", w2, 2) == -EOVERFLOW);
    // The third argument is the element size, and 3 bytes is not a valid integer width. The call
    // goes through the node's own operations because the typed helpers cannot ask for such a size.
    KEXPECT(fw->ops->property_read_int_array(fw, "bytes", 3, b3, 1) == -ENXIO);
    KEXPECT(fwnode_property_read_u32(fw, "word", &word) == 0 && word == 42);
    KEXPECT(fwnode_property_read_u32(fw, "missing", &word) == -EINVAL);
    const char *s = nullptr;
    KEXPECT(fwnode_property_read_string(fw, "label", &s) == 0 && s && !strcmp(s, "hello"));
    const char *two[2] = {};
    // Without a buffer the call returns the number of strings, so a caller can size its array
    // first.
    KEXPECT(fw->ops->property_read_string_array(fw, "names", nullptr, 0) == 2);
    KEXPECT(fw->ops->property_read_string_array(fw, "names", two, 2) == 2 && !strcmp(two[1], "second"));
    fwnode_reference_args args = {};
    // Asks for the reference at index 0 with two arguments, which come back as 5 and 6.
    KEXPECT(fwnode_property_get_reference_args(fw, "ref", nullptr, 2, 0, &args) == 0);
    KEXPECT(args.fwnode == software_node_fwnode(&target) && args.nargs == 2 && args.args[1] == 6);
    // The returned node carries a reference that the caller has to drop.
    fwnode_handle_put(args.fwnode);
    // The property holds a single reference, so index 1 is past its end; the line after it asks
    // for a reference from a property that holds an integer.
    KEXPECT(fwnode_property_get_reference_args(fw, "ref", nullptr, 2, 1, &args) == -ENOENT);
    KEXPECT(fwnode_property_get_reference_args(fw, "word", nullptr, 0, 0, &args) == -EINVAL);

    // a copy keeps a one-string property inline and reads the same
    property_entry *copy = property_entries_dup(props);
    KASSERT(!IS_ERR_OR_NULL(copy));
    // The string pointers differ, so the text itself was duplicated and the copy does not depend
    // on the original.
    KEXPECT(copy[2].is_inline && copy[2].value.str[0] != props[2].value.str[0]);
    // The three bytes were stored behind a pointer in the original but fit inside an entry, so the
    // copy holds them inline. The two string pointers are too large for that and keep separate
    // storage.
    KEXPECT(!copy[3].is_inline && copy[0].is_inline);
    fwnode_handle *made = fwnode_create_software_node(copy, nullptr);
    KASSERT(!IS_ERR(made));
    KEXPECT(fwnode_property_read_string(made, "label", &s) == 0 && !strcmp(s, "hello"));
    // The node is removed before the entries it was made from are freed.
    fwnode_remove_software_node(made);
    property_entries_free(copy);

    // a device's properties come from its managed node
    static const property_entry dev_props[] = {
        {.name = "speed", .length = 4, .is_inline = true, .type = DEV_PROP_U32, .value = {.u32_data = {9600}}},
        {},
    };
    platform_device_spec spec = {};
    spec.name = "dl-sw-dev";
    spec.id = -1;
    // Passing properties makes the registration create a software node for the device. dl_device()
    // has no parameter for them, so the spec is filled in here.
    spec.properties = dev_props;
    platform_device *pdev = platform_device_register_full(&spec);
    KASSERT(!IS_ERR(pdev));
    u32 speed = 0;
    KEXPECT(device_property_read_u32(&pdev->dev, "speed", &speed) == 0 && speed == 9600);
    KEXPECT(has_entry(pdev->dev.kobj.sd, "software_node"));
    // the node made for the device goes with it
    kernfs_node *dir = kernfs_find_and_get(kernel_kobj->sd, "software_nodes");
    KASSERT(dir);
    // The name belongs to the node and goes away with it, so it is copied for the lookup after the
    // device is unregistered.
    char made_name[32];
    strscpy(made_name, fwnode_get_name(dev_fwnode(&pdev->dev)), sizeof(made_name));
    KEXPECT(!strncmp(made_name, "node", 4) && has_entry(dir, made_name));
    platform_device_unregister(pdev);
    KEXPECT(!has_entry(dir, made_name));

    // unnamed nodes are numbered per parent
    static const software_node parent = {"dl-sw-parent"};
    // Neither child has a name, so each gets "node" and the next free number under its parent:
    // node0, then node1.
    static const software_node kids[] = {{nullptr, &parent}, {nullptr, &parent}};
    KASSERT(software_node_register(&parent) == 0);
    KASSERT(software_node_register(&kids[0]) == 0 && software_node_register(&kids[1]) == 0);
    KEXPECT(!strcmp(fwnode_get_name(software_node_fwnode(&kids[0])), "node0"));
    KEXPECT(!strcmp(fwnode_get_name(software_node_fwnode(&kids[1])), "node1"));
    kernfs_node *pdir = kernfs_find_and_get(dir, "dl-sw-parent");
    KEXPECT(pdir && has_entry(pdir, "node0") && has_entry(pdir, "node1"));
    kernfs_put(pdir);
    // Children go before the parent they refer to.
    software_node_unregister(&kids[1]);
    software_node_unregister(&kids[0]);
    software_node_unregister(&parent);
    kernfs_put(dir);

    software_node_unregister(&node);
    software_node_unregister(&target);
}

KTEST(devlink_software_node_graph)
{
    static const software_node dev = {"dl-gdev"};
    static const software_node port0 = {"port@0", &dev};
    static const software_node port1 = {"port@1", &dev};
    static const software_node ep00 = {"endpoint0", &port0};
    static const software_node ep01 = {"endpoint1", &port0};
    static const software_node ep10 = {"endpoint0", &port1};
    // Each parent stands before its children, so it is already registered when they are added; a
    // null pointer ends the list.
    static const software_node *group[] = {&dev, &port0, &port1, &ep00, &ep01, &ep10, nullptr};
    KASSERT(software_node_register_node_group(group) == 0);
    fwnode_handle *fw = software_node_fwnode(&dev);
    // The expected order is port by port: both endpoints of port@0, then the one of port@1.
    fwnode_handle *want[] = {software_node_fwnode(&ep00), software_node_fwnode(&ep01), software_node_fwnode(&ep10)};
    fwnode_handle *ep = nullptr;
    int n = 0;
    // The iterator takes the previous endpoint and drops its reference, so the loop body must not
    // do so. Null both starts the walk and ends it.
    while ((ep = fwnode_graph_get_next_endpoint(fw, ep))) {
        // Keeps a surplus endpoint from reading past the array while n goes on counting, so the
        // total check still catches it.
        if (n < 3)
            KEXPECT(ep == want[n]);
        n++;
    }
    KEXPECT(n == 3);
    fwnode_endpoint e = {};
    // Port and endpoint numbers come from the node names: endpoint1 under port@0 gives port 0 and
    // id 1.
    KEXPECT(fwnode_graph_parse_endpoint(want[1], &e) == 0 && e.port == 0 && e.id == 1);
    KEXPECT(fwnode_graph_parse_endpoint(want[2], &e) == 0 && e.port == 1 && e.id == 0);
    // Goes up from the endpoint past its port to the device node, and returns it with a reference
    // to drop.
    fwnode_handle *pp = fwnode_graph_get_port_parent(want[2]);
    KEXPECT(pp == fw);
    fwnode_handle_put(pp);
    software_node_unregister_node_group(group);
}

// ---- the permissive mode (its own scenario boots with "fw_devlink=permissive") ----

KTEST(devlinkmode_permissive_never_defers)
{
    // In the other modes the consumer would be held back, so the checks below apply to this one
    // alone.
    if (fw_devlink_get_flags() != FW_DEVLINK_FLAGS_PERMISSIVE)
        KSKIP("needs fw_devlink=permissive");
    static const software_node na = {"dl-pm-a"}, nb = {"dl-pm-b"};
    KASSERT(software_node_register(&na) == 0 && software_node_register(&nb) == 0);
    fwnode_handle *fa = software_node_fwnode(&na), *fb = software_node_fwnode(&nb);
    KASSERT(fwnode_link_add(fb, fa) == 0);
    static dl_driver da, db;
    KASSERT(dl_driver_register(&db, "dl-pm-b", false) == 0);
    KASSERT(dl_driver_register(&da, "dl-pm-a", false) == 0);
    // the consumer binds although its supplier is not there yet
    platform_device *b = dl_device("dl-pm-b", fb);
    KASSERT(b);
    // The setup is the same as for dl-fw-b above, with driver and node link in place and the
    // supplier's device missing, yet here the device has to bind at once.
    KEXPECT(b->dev.driver != nullptr);
    KEXPECT(!has_entry(b->dev.kobj.sd, "waiting_for_supplier"));
    // the link made later only holds back sync_state
    platform_device *a = dl_device("dl-pm-a", fa);
    KASSERT(a);
    wait_for_device_probe();
    device_link *l = find_link(&a->dev, &b->dev);
    // Having no link at all is accepted too. If there is one, it must not be of a kind that orders
    // probing.
    KEXPECT(!l || device_link_flag_is_sync_state_only(l->flags));
    platform_device_unregister(b);
    platform_device_unregister(a);
    device_link_wait_removal();
    platform_driver_unregister(&da.pdrv);
    platform_driver_unregister(&db.pdrv);
    software_node_unregister(&nb);
    software_node_unregister(&na);
}
