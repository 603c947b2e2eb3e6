#pragma once
// Device links: a consumer device that depends on a supplier device. Managed
// links order probing, unbinding and the supplier's sync_state; links made
// from firmware dependencies are created by the core as devices appear.
#include <ovrel/types.h>
#include <ovrel/list.h>
#include <ovrel/kref.h>
#include <ovrel/refcount.h>
#include <ovrel/workqueue.h>
#include <ovrel/device.h>
#include <ovrel/fwnode.h>

// Link flags; device_link_add accepts DL_ADD_VALID_FLAGS, the core sets
// DL_FLAG_MANAGED itself.
#define DL_FLAG_STATELESS (1u << 0)
#define DL_FLAG_AUTOREMOVE_CONSUMER (1u << 1)
#define DL_FLAG_PM_RUNTIME (1u << 2)
#define DL_FLAG_RPM_ACTIVE (1u << 3)
#define DL_FLAG_AUTOREMOVE_SUPPLIER (1u << 4)
#define DL_FLAG_AUTOPROBE_CONSUMER (1u << 5)
#define DL_FLAG_MANAGED (1u << 6)
#define DL_FLAG_SYNC_STATE_ONLY (1u << 7)
#define DL_FLAG_INFERRED (1u << 8)
#define DL_FLAG_CYCLE (1u << 9)

#define DL_MANAGED_LINK_FLAGS \
    (DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER | DL_FLAG_AUTOPROBE_CONSUMER | \
     DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_INFERRED | DL_FLAG_CYCLE)
#define DL_ADD_VALID_FLAGS \
    (DL_MANAGED_LINK_FLAGS | DL_FLAG_STATELESS | DL_FLAG_PM_RUNTIME | DL_FLAG_RPM_ACTIVE)

// Link states; the sysfs "status" file shows their text.
enum device_link_state {
    DL_STATE_NONE = -1,
    DL_STATE_DORMANT = 0,
    DL_STATE_AVAILABLE,
    DL_STATE_CONSUMER_PROBE,
    DL_STATE_ACTIVE,
    DL_STATE_SUPPLIER_UNBIND,
};

struct device_link {
    device *supplier;
    list_head s_node;          // in the supplier's consumer list
    device *consumer;
    list_head c_node;          // in the consumer's supplier list
    device link_dev;           // the "devlink" class device
    enum device_link_state status;
    u32 flags;
    refcount_t rpm_active;
    kref kref;
    work_struct rm_work;
    bool supplier_preactivated;
};

device_link *device_link_add(device *consumer, device *supplier, u32 flags);
void device_link_del(device_link *link);
void device_link_remove(void *consumer, device *supplier);
void device_link_wait_removal(void);
[[nodiscard]] int device_links_read_lock(void);
void device_links_read_unlock(int idx);
int device_links_read_lock_held(void);

// Calls from driver binding.
[[nodiscard]] int device_links_check_suppliers(device *dev);
void device_links_force_bind(device *dev);
void device_links_driver_bound(device *dev);
void device_links_no_driver(device *dev);
bool device_links_busy(device *dev);
void device_links_unbind_consumers(device *dev);
void device_links_driver_cleanup(device *dev);
void device_links_supplier_sync_state_pause(void);
void device_links_supplier_sync_state_resume(void);
void device_pm_move_to_tail(device *dev);
void fw_devlink_drivers_done(void);
// The firmware-link mode words: flags of the links made (0: no links).
u32 fw_devlink_get_flags(void);

// Calls from device_add and device_del.
void fw_devlink_link_device(device *dev);
void fw_devlink_unblock_consumers(device *dev);
void device_links_purge(device *dev);
// "waiting_for_supplier" belongs in the device's directory.
bool fw_devlink_wants_waiting_attr(const device *dev);
extern device_attribute dev_attr_waiting_for_supplier;
// Makes the "device_link_wq" workqueue; false when it cannot.
bool device_link_wq_init(void);

// ---- pure rules of the link state machine ----

// Links that only hold back the supplier's sync_state: apart from the bits
// the core sets, only DL_FLAG_SYNC_STATE_ONLY.
constexpr bool device_link_flag_is_sync_state_only(u32 flags)
{
    return (flags & ~(DL_FLAG_INFERRED | DL_FLAG_CYCLE | DL_FLAG_MANAGED)) == DL_FLAG_SYNC_STATE_ONLY;
}

// Whether device_link_add accepts the flag set a caller asks for.
constexpr bool device_link_flags_acceptable(u32 flags)
{
    if (flags & ~DL_ADD_VALID_FLAGS)
        return false;
    if ((flags & DL_FLAG_STATELESS) && (flags & DL_MANAGED_LINK_FLAGS))
        return false;
    if ((flags & DL_FLAG_AUTOPROBE_CONSUMER) &&
        (flags & (DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER)))
        return false;
    return true;
}

// The state a new managed link starts in, from the two devices' standing.
constexpr device_link_state device_link_initial_state(dl_dev_state supplier, dl_dev_state consumer)
{
    switch (supplier) {
    case DL_DEV_PROBING:
        return consumer == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE : DL_STATE_DORMANT;
    case DL_DEV_DRIVER_BOUND:
        switch (consumer) {
        case DL_DEV_PROBING:
            return DL_STATE_CONSUMER_PROBE;
        case DL_DEV_DRIVER_BOUND:
            return DL_STATE_ACTIVE;
        default:
            return DL_STATE_AVAILABLE;
        }
    case DL_DEV_UNBINDING:
        return DL_STATE_SUPPLIER_UNBIND;
    default:
        return DL_STATE_DORMANT;
    }
}

// The "status" text of a link state.
constexpr const char *device_link_state_text(int state)
{
    switch (state) {
    case DL_STATE_NONE:
        return "not tracked";
    case DL_STATE_DORMANT:
        return "dormant";
    case DL_STATE_AVAILABLE:
        return "available";
    case DL_STATE_CONSUMER_PROBE:
        return "consumer probing";
    case DL_STATE_ACTIVE:
        return "active";
    case DL_STATE_SUPPLIER_UNBIND:
        return "supplier unbinding";
    default:
        return "unknown";
    }
}

// The "auto_remove_on" text of a flag set.
constexpr const char *device_link_auto_remove_text(u32 flags)
{
    if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER)
        return "supplier unbind";
    if (flags & DL_FLAG_AUTOREMOVE_CONSUMER)
        return "consumer unbind";
    return "never";
}

// Firmware-link modes: the flags of the links made from firmware.
#define FW_DEVLINK_FLAGS_PERMISSIVE (DL_FLAG_INFERRED | DL_FLAG_SYNC_STATE_ONLY)
#define FW_DEVLINK_FLAGS_ON (DL_FLAG_INFERRED | DL_FLAG_AUTOPROBE_CONSUMER)
#define FW_DEVLINK_FLAGS_RPM (FW_DEVLINK_FLAGS_ON | DL_FLAG_PM_RUNTIME)
static_assert(FW_DEVLINK_FLAGS_PERMISSIVE == 0x180 && FW_DEVLINK_FLAGS_ON == 0x120 &&
              FW_DEVLINK_FLAGS_RPM == 0x124);
// The mode a "fw_devlink" word selects: 0 and true for "off", false for an
// unknown word (the mode stays as it was).
bool fw_devlink_parse_mode(const char *arg, u32 *flags);
