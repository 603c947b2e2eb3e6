// Host tests of the shutdown paths: orderly power-off and reboot falling back
// to the kernel's own sequences, the once-only hardware-protection shutdown,
// Ctrl-Alt-Del, device-managed registrations and the dumps of each sequence.
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/err.h>
#include <ovrel/kmsg_dump.h>
#include <ovrel/reboot.h>
#include <ovrel/workqueue.h>
#include <host/containers.h>
#include <host/devres.h>
#include <host/support.h>
#include <string>
#include <vector>

// Drives the orderly, emergency, Ctrl-Alt-Del and device-managed shutdown paths with machine hooks
// that just record their name and return. The orderly requests queue work, so tests flush the
// workqueue before they look at the outcome. The recorded calls, the log and a dumper then show
// which sequence ran and in what order. These records and system_state are shared, so tests clear
// the records they read and set the state back to SYSTEM_RUNNING after a sequence.
void hw_failure_emergency_poweroff_func(work_struct *work);

// The machine hooks of the architecture record what the sequences reached.
static std::vector<std::string> machine_calls;
void machine_restart(char *cmd) { machine_calls.push_back(cmd ? std::string("restart ") + cmd : "restart"); }
void machine_halt(void) { machine_calls.push_back("halt"); }
// Returns, unlike a real power-off, and that lets the emergency path go on to its restart.
void machine_power_off(void) { machine_calls.push_back("power_off"); }
void machine_emergency_restart(void) { machine_calls.push_back("emergency_restart"); }

namespace {

using V = std::vector<std::string>;

size_t count(const std::string &log, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = log.find(what); pos != std::string::npos; pos = log.find(what, pos + 1))
        n++;
    return n;
}

// Records the reason of each kernel log dump while it is in scope. The kmsg_dumper must stay the
// first member, since dump() gets its address and casts it back; the registered address also means
// the object must not be copied or moved.
struct reason_dumper {
    kmsg_dumper d{};
    std::vector<kmsg_dump_reason> reasons;
    static void dump(kmsg_dumper *d, kmsg_dump_reason reason)
    {
        reinterpret_cast<reason_dumper *>(d)->reasons.push_back(reason);
    }
    reason_dumper()
    {
        d.dump = dump;
        // The highest limit lets the shutdown reasons through as well, not only panics and oopses.
        d.max_reason = KMSG_DUMP_MAX;
        EXPECT_EQ(kmsg_dump_register(&d), 0);
    }
    ~reason_dumper() { kmsg_dump_unregister(&d); }
};

// Runs before anything sets the force flag, which then stays set.
TEST(Reboot, UnforcedOrderlyPowerOffLeavesTheMachineAlone)
{
    host_log_take();
    machine_calls.clear();
    orderly_poweroff(false);
    // Without the flush the work might not have run yet, and finding no machine call would prove
    // nothing.
    host_flush_workqueue();
    EXPECT_TRUE(machine_calls.empty());
    EXPECT_EQ(host_log_take().find("forcing the issue"), std::string::npos);
}

TEST(Reboot, HardwareProtectionPowersOffOnce)
{
    reason_dumper dumper;
    host_log_take();
    machine_calls.clear();
    // Both requests are logged but only one sequence runs, hence the count of 1 below.
    hw_protection_shutdown("zone a critical", 0);
    hw_protection_shutdown("zone b critical", 0);
    host_flush_workqueue();
    std::string log = host_log_take();
    EXPECT_NE(log.find("reboot: HARDWARE PROTECTION shutdown (zone a critical)\n"), std::string::npos);
    EXPECT_NE(log.find("reboot: HARDWARE PROTECTION shutdown (zone b critical)\n"), std::string::npos);
    // the power-off command cannot start: one forced power-off
    EXPECT_EQ(count(log, "reboot: Failed to start orderly shutdown: forcing the issue\n"), 1u) << log;
    EXPECT_EQ(count(log, "reboot: Power down\n"), 1u);
    EXPECT_EQ(machine_calls, (V{"power_off"}));
    EXPECT_EQ(dumper.reasons, std::vector<kmsg_dump_reason>{KMSG_DUMP_SHUTDOWN});
    // later requests only report
    hw_protection_shutdown("zone c critical", 100);
    host_flush_workqueue();
    EXPECT_EQ(machine_calls.size(), 1u);
    system_state = SYSTEM_RUNNING;
}

TEST(Reboot, EmergencyFallbackRestartsWhenPowerOffReturns)
{
    reason_dumper dumper;
    host_log_take();
    machine_calls.clear();
    // Called directly with no work item, so the test needs no timeout to expire.
    hw_failure_emergency_poweroff_func(nullptr);
    std::string log = host_log_take();
    size_t timed_out = log.find("reboot: Hardware protection timed-out. Trying forced poweroff\n");
    size_t failed = log.find("reboot: Hardware protection shutdown failed. Trying emergency restart\n");
    ASSERT_NE(timed_out, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    EXPECT_LT(timed_out, failed);
    EXPECT_EQ(machine_calls, (V{"power_off", "emergency_restart"}));
    EXPECT_EQ(dumper.reasons, (std::vector<kmsg_dump_reason>{KMSG_DUMP_SHUTDOWN, KMSG_DUMP_EMERG}));
    EXPECT_EQ(system_state, SYSTEM_RESTART);
    system_state = SYSTEM_RUNNING;
}

TEST(Reboot, OrderlyRebootForcesARestart)
{
    host_log_take();
    machine_calls.clear();
    orderly_reboot();
    host_flush_workqueue();
    std::string log = host_log_take();
    EXPECT_NE(log.find("reboot: Failed to start orderly reboot: forcing the issue\n"), std::string::npos);
    EXPECT_NE(log.find("reboot: Restarting system\n"), std::string::npos);
    EXPECT_EQ(machine_calls, (V{"restart"}));
    system_state = SYSTEM_RUNNING;
}

TEST(Reboot, CtrlAltDelRestartsOnlyWhenSet)
{
    int saved = C_A_D;
    machine_calls.clear();
    C_A_D = 0;
    ctrl_alt_del();
    // Flushed here too, so that a wrongly queued restart would show up in the check.
    host_flush_workqueue();
    EXPECT_TRUE(machine_calls.empty());
    C_A_D = 1;
    ctrl_alt_del();
    host_flush_workqueue();
    EXPECT_EQ(machine_calls, (V{"restart"}));
    C_A_D = saved;
    system_state = SYSTEM_RUNNING;
    host_log_take();
}

int restart_calls;
// Serves both sys-off modes in the test below, so the counter alone does not tell which handler
// ran; NOTIFY_DONE lets the walk go on.
int count_restart(sys_off_data *data)
{
    restart_calls++;
    return NOTIFY_DONE;
}
int reboot_events;
int count_reboot_event(notifier_block *nb, unsigned long action, void *data)
{
    if (action == SYS_RESTART)
        reboot_events++;
    return NOTIFY_DONE;
}

TEST(Reboot, ManagedRegistrationsEndWithTheDevice)
{
    device *dev = host_device_create("reboot-test");
    ASSERT_EQ(devm_register_sys_off_handler(dev, SYS_OFF_MODE_RESTART_PREPARE, SYS_OFF_PRIO_HIGH,
                                            count_restart, nullptr),
              0);
    ASSERT_EQ(devm_register_restart_handler(dev, count_restart, nullptr), 0);
    // Lives on the stack, so the device has to be destroyed, and the registration with it, before
    // the test returns.
    notifier_block nb{};
    nb.notifier_call = count_reboot_event;
    ASSERT_EQ(devm_register_reboot_notifier(dev, &nb), 0);
    EXPECT_EQ(host_device_records(dev), 3);
    // the managed high-priority handler holds its priority
    EXPECT_EQ(PTR_ERR(register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, SYS_OFF_PRIO_HIGH,
                                               count_restart, nullptr)),
              -EBUSY);
    // an error of the registration itself is returned and nothing is kept
    EXPECT_EQ(devm_register_sys_off_handler(dev, (sys_off_mode)9, 0, count_restart, nullptr), -EINVAL);
    // nb is already in the reboot chain, and the refusal adds no fourth record.
    EXPECT_EQ(devm_register_reboot_notifier(dev, &nb), -EEXIST);
    EXPECT_EQ(host_device_records(dev), 3);

    restart_calls = reboot_events = 0;
    kernel_restart_prepare(nullptr);
    do_kernel_restart(nullptr);
    EXPECT_EQ(reboot_events, 1);
    // Two handlers share count_restart, but the restart-prepare one is not reached by these two
    // calls, so the count is 1.
    EXPECT_EQ(restart_calls, 1);

    host_device_destroy(dev);
    restart_calls = reboot_events = 0;
    kernel_restart_prepare(nullptr);
    do_kernel_restart(nullptr);
    EXPECT_EQ(reboot_events, 0);
    EXPECT_EQ(restart_calls, 0);
    EXPECT_EQ(unregister_reboot_notifier(&nb), -ENOENT);
    // The registration refused with -EBUSY above now succeeds, which shows the priority is free
    // again.
    sys_off_handler *h = register_sys_off_handler(SYS_OFF_MODE_RESTART_PREPARE, SYS_OFF_PRIO_HIGH,
                                                  count_restart, nullptr);
    EXPECT_FALSE(IS_ERR(h));
    // Not tied to a device, so it has to be removed by hand.
    unregister_sys_off_handler(h);
    system_state = SYSTEM_RUNNING;
    host_log_take();
}

} // namespace
