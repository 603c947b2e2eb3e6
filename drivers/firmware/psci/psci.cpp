// Discovery of the power-state firmware, its conduit and operations, and the
// system power-off and restart handlers that use it.
#define pr_fmt(fmt) "psci: " fmt
#include <ovrel/psci.h>
#include <ovrel/kernel.h>
#include <ovrel/arm-smccc.h>
#include <ovrel/of_fdt.h>
#include <ovrel/printk.h>
#include <ovrel/string.h>
#include <ovrel/notifier.h>
#include <ovrel/reboot.h>
#include <ovrel/percpu.h>
#include <asm/smp.h>
#include <libfdt.h>

// Finds the firmware's node in the flattened device tree, learns whether calls go out by HVC or
// SMC, and fills psci_ops with functions that make them. Control runs from psci_dt_init to the
// init function of the matched binding; for 0.2 and later, psci_probe then checks the version and
// asks for optional features. Every call here passes through invoke_psci_fn, which is null until
// set_conduit runs, so the conduit has to be settled first. The answers stay in file-level state
// that the suspend, restart and resident-CPU helpers read later.
struct psci_operations psci_ops;
static enum arm_smccc_conduit psci_conduit = SMCCC_CONDUIT_NONE;
typedef unsigned long(psci_fn)(unsigned long, unsigned long, unsigned long, unsigned long);
static psci_fn *invoke_psci_fn;
static psci_0_1_function_ids psci_0_1_ids;
// Feature bits reported for CPU_SUSPEND: bit 0 means OSI mode is supported, bit 1 selects the
// other power-state layout. Stays 0 when the firmware was not asked or lacks the query, which
// gives no OSI and the original layout.
static u32 psci_cpu_suspend_feature;
static bool psci_system_reset2_supported;
// Logical number of the CPU that hosts the Trusted OS, or -1 when none is known.
static int resident_cpu = -1;

static unsigned long __invoke_psci_fn_hvc(unsigned long id, unsigned long a0, unsigned long a1,
                                          unsigned long a2)
{
    arm_smccc_res res;
    __arm_smccc_hvc(id, a0, a1, a2, 0, 0, 0, 0, &res);
    return res.a0;
}

static unsigned long __invoke_psci_fn_smc(unsigned long id, unsigned long a0, unsigned long a1,
                                          unsigned long a2)
{
    arm_smccc_res res;
    __arm_smccc_smc(id, a0, a1, a2, 0, 0, 0, 0, &res);
    return res.a0;
}

// Any conduit other than HVC selects the SMC path, so callers pass only one of the two real
// conduits. psci_conduit keeps the choice for psci_init_smccc to hand on.
static void set_conduit(enum arm_smccc_conduit conduit)
{
    invoke_psci_fn = conduit == SMCCC_CONDUIT_HVC ? __invoke_psci_fn_hvc : __invoke_psci_fn_smc;
    psci_conduit = conduit;
}

// Indexes the table by psci_code + 9, so -9 lands on entry 0 and success on entry 9. For example,
// -1 reads entry 8 and gives -EOPNOTSUPP, while -3 reads entry 6 and gives -EPERM. Positive codes
// become -EINVAL, so calls that return data in positive values must not be passed through here.
int psci_to_errno(int psci_code)
{
    static const int table[10] = {-EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL,
                                  -EINVAL, -EPERM,  -EINVAL, -EOPNOTSUPP, 0};
    if (psci_code > 0 || psci_code < -9)
        return -EINVAL;
    return table[psci_code + 9];
}

bool psci_tos_resident_on(int cpu) { return cpu == resident_cpu; }
struct psci_0_1_function_ids get_psci_0_1_function_ids(void) { return psci_0_1_ids; }
bool psci_has_osi_support(void) { return psci_cpu_suspend_feature & 1; }

// The mask holds the bits that must be zero in the layout the firmware uses. State 0x40000000
// passes with feature bit 1 set, because 0xB0000000 leaves bit 30 free, but fails against
// 0xFCFE0000.
bool psci_power_state_is_valid(u32 state)
{
    u32 invalid = (psci_cpu_suspend_feature & 2) ? 0xB0000000u : 0xFCFE0000u;
    return !(state & invalid);
}

static u32 psci_0_1_get_version(void) { return 1; }
static u32 psci_0_2_get_version(void)
{
    return (u32)invoke_psci_fn(PSCI_0_2_FN_PSCI_VERSION, 0, 0, 0);
}

int psci_set_osi_mode(bool enable)
{
    // Narrowing to int recovers the sign of a 32-bit status: a register holding 0xFFFFFFFF becomes
    // -1.
    int err = (int)invoke_psci_fn(PSCI_1_0_FN_SET_SUSPEND_MODE, enable ? 1 : 0, 0, 0);
    if (err < 0)
        pr_info("failed to set %s mode: %d\n", enable ? "OSI" : "PC", err);
    return psci_to_errno(err);
}

// Shared by both suspend variants, which differ only in where the function ID comes from: the
// device tree for 0.1, the standard constant for 0.2 and later.
static int __psci_cpu_suspend(u32 fn, u32 state, unsigned long entry)
{
    return psci_to_errno((int)invoke_psci_fn(fn, state, entry, 0));
}
static int psci_0_1_cpu_suspend(u32 s, unsigned long e) { return __psci_cpu_suspend(psci_0_1_ids.cpu_suspend, s, e); }
static int psci_0_2_cpu_suspend(u32 s, unsigned long e) { return __psci_cpu_suspend(PSCI_0_2_FN64_CPU_SUSPEND, s, e); }
static int psci_0_1_cpu_off(u32 s) { return psci_to_errno((int)invoke_psci_fn(psci_0_1_ids.cpu_off, s, 0, 0)); }
static int psci_0_2_cpu_off(u32 s) { return psci_to_errno((int)invoke_psci_fn(PSCI_0_2_FN_CPU_OFF, s, 0, 0)); }
static int psci_0_1_cpu_on(unsigned long c, unsigned long e) { return psci_to_errno((int)invoke_psci_fn(psci_0_1_ids.cpu_on, c, e, 0)); }
static int psci_0_2_cpu_on(unsigned long c, unsigned long e) { return psci_to_errno((int)invoke_psci_fn(PSCI_0_2_FN64_CPU_ON, c, e, 0)); }
static int psci_0_1_migrate(unsigned long c) { return psci_to_errno((int)invoke_psci_fn(psci_0_1_ids.migrate, c, 0, 0)); }
static int psci_0_2_migrate(unsigned long c) { return psci_to_errno((int)invoke_psci_fn(PSCI_0_2_FN64_MIGRATE, c, 0, 0)); }
// Hands back the raw result, since positive values are affinity states that psci_to_errno would
// turn into -EINVAL.
static int psci_affinity_info(unsigned long t, unsigned long l)
{
    return (int)invoke_psci_fn(PSCI_0_2_FN64_AFFINITY_INFO, t, l, 0);
}
static int psci_migrate_info_type(void)
{
    return (int)invoke_psci_fn(PSCI_0_2_FN_MIGRATE_INFO_TYPE, 0, 0, 0);
}
static int psci_features(u32 fn) { return (int)invoke_psci_fn(PSCI_1_0_FN_PSCI_FEATURES, fn, 0, 0); }

// Reads psci_system_reset2_supported at restart time, so it may be registered before psci_probe
// has found out whether SYSTEM_RESET2 exists. Cold and other modes use the plain SYSTEM_RESET.
static int psci_sys_reset(notifier_block *nb, unsigned long action, void *data)
{
    if ((reboot_mode == REBOOT_WARM || reboot_mode == REBOOT_SOFT) &&
        psci_system_reset2_supported)
        invoke_psci_fn(PSCI_1_1_FN64_SYSTEM_RESET2, 0, 0, 0);
    else
        invoke_psci_fn(PSCI_0_2_FN_SYSTEM_RESET, 0, 0, 0);
    return NOTIFY_DONE;
}
static notifier_block psci_sys_reset_nb = {.notifier_call = psci_sys_reset, .priority = 129};

static void psci_sys_poweroff(void) { invoke_psci_fn(PSCI_0_2_FN_SYSTEM_OFF, 0, 0, 0); }

// Works out which CPU the Trusted OS is tied to. Only types 0 and 1 have such a CPU; the other
// answers return early and leave resident_cpu at -1.
static void psci_init_migrate(void)
{
    int type = psci_ops.migrate_info_type();
    if (type == 2) {
        pr_info("Trusted OS migration not required\n");
        return;
    }
    if (type == PSCI_RET_NOT_SUPPORTED) {
        pr_info("MIGRATE_INFO_TYPE not supported.\n");
        return;
    }
    if (type != 0 && type != 1) {
        pr_err("MIGRATE_INFO_TYPE returned unknown type (%d)\n", type);
        return;
    }
    unsigned long cpuid = invoke_psci_fn(PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU, 0, 0, 0);
    // Only affinity bits 0-23 and 32-39 may be set in a physical ID. A negative error code sets
    // bits outside them and is rejected here too.
    if (cpuid & ~0xFF00FFFFFFUL) {
        pr_warn("MIGRATE_INFO_UP_CPU reported invalid physical ID (0x%lx)\n", cpuid);
        return;
    }
    // If no logical CPU maps to the reported ID, this -1 remains and psci_tos_resident_on is false
    // for every real CPU number.
    resident_cpu = -1;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_logical_map(cpu) == cpuid) {
            resident_cpu = (int)cpu;
            break;
        }
    pr_info("Trusted OS resident on physical CPU 0x%lx\n", cpuid);
}

// Asks through PSCI_FEATURES before issuing the version call. Only 1.1 (0x10001) or later is
// passed to arm_smccc_version_init; otherwise the defaults there stay, version 1.0 with no
// conduit, and the log line shows v1.0.
static void psci_init_smccc(void)
{
    u32 ver = 0x10000;
    int feature = psci_features(ARM_SMCCC_VERSION_FUNC_ID);
    if (feature != PSCI_RET_NOT_SUPPORTED) {
        u32 v = (u32)invoke_psci_fn(ARM_SMCCC_VERSION_FUNC_ID, 0, 0, 0);
        if (v >= 0x10001) {
            ver = v;
            arm_smccc_version_init(ver, psci_conduit);
        }
    }
    pr_info("SMC Calling Convention v%d.%d\n", ver >> 16, ver & 0xffff);
}

static int psci_probe(void)
{
    u32 ver = psci_0_2_get_version();
    pr_info("PSCIv%d.%d detected in firmware.\n", ver >> 16, ver & 0xffff);
    // The major version is in the upper 16 bits and the minor in the lower. 0x00000001 is 0.1,
    // which contradicts a 0.2 or 1.0 node because 0.1 has no standard function IDs; 0x00010000 is
    // 1.0 and passes.
    if ((ver >> 16) == 0 && (ver & 0xffff) < 2) {
        pr_err("Conflicting PSCI version detected.\n");
        return -EINVAL;
    }
    pr_info("Using standard PSCI v0.2 function IDs\n");
    psci_ops.get_version = psci_0_2_get_version;
    psci_ops.cpu_suspend = psci_0_2_cpu_suspend;
    psci_ops.cpu_off = psci_0_2_cpu_off;
    psci_ops.cpu_on = psci_0_2_cpu_on;
    psci_ops.migrate = psci_0_2_migrate;
    psci_ops.affinity_info = psci_affinity_info;
    psci_ops.migrate_info_type = psci_migrate_info_type;
    register_restart_handler(&psci_sys_reset_nb);
    pm_power_off = psci_sys_poweroff;

    // Needs migrate_info_type in psci_ops, so it follows the assignments above.
    psci_init_migrate();
    // PSCI_FEATURES arrived with 1.0, so 0.2 firmware must not be asked the questions below.
    if ((ver >> 16) == 0)
        return 0;
    psci_init_smccc();
    int f = psci_features(PSCI_0_2_FN64_CPU_SUSPEND);
    if (f != PSCI_RET_NOT_SUPPORTED)
        psci_cpu_suspend_feature = (u32)f;
    // FIXME: system suspend registers with power management once it exists
    if (psci_features(PSCI_1_1_FN64_SYSTEM_RESET2) != PSCI_RET_NOT_SUPPORTED)
        psci_system_reset2_supported = true;
    return 0;
}

// Must succeed before any firmware call. Returns -ENXIO when the property is absent and -EINVAL
// when it is neither "hvc" nor "smc"; in both cases the conduit is left untouched.
static int get_set_conduit_method(int node)
{
    pr_info("probing for conduit method from DT.\n");
    const char *method = (const char *)fdt_getprop(boot_fdt, node, "method", nullptr);
    if (!method) {
        pr_warn("missing \"method\" property\n");
        return -ENXIO;
    }
    if (!strcmp("hvc", method)) {
        set_conduit(SMCCC_CONDUIT_HVC);
    } else if (!strcmp("smc", method)) {
        set_conduit(SMCCC_CONDUIT_SMC);
    } else {
        pr_warn("invalid \"method\" property: %s\n", method);
        return -EINVAL;
    }
    return 0;
}

// Version 0.1 has no fixed function IDs, so each operation is installed only if the node has a
// property giving its ID. The others stay null in psci_ops, and callers have to test for that.
// Neither a restart handler nor a power-off hook is set up on this path.
static int psci_0_1_init(int node)
{
    int err = get_set_conduit_method(node);
    if (err)
        return err;
    pr_info("Using PSCI v0.1 Function IDs from DT\n");
    psci_ops.get_version = psci_0_1_get_version;
    const __be32 *v;
    if ((v = (const __be32 *)fdt_getprop(boot_fdt, node, "cpu_suspend", nullptr))) {
        // Device tree cells are big-endian, hence the conversion.
        psci_0_1_ids.cpu_suspend = be32_to_cpu(*v);
        psci_ops.cpu_suspend = psci_0_1_cpu_suspend;
    }
    if ((v = (const __be32 *)fdt_getprop(boot_fdt, node, "cpu_off", nullptr))) {
        psci_0_1_ids.cpu_off = be32_to_cpu(*v);
        psci_ops.cpu_off = psci_0_1_cpu_off;
    }
    if ((v = (const __be32 *)fdt_getprop(boot_fdt, node, "cpu_on", nullptr))) {
        psci_0_1_ids.cpu_on = be32_to_cpu(*v);
        psci_ops.cpu_on = psci_0_1_cpu_on;
    }
    if ((v = (const __be32 *)fdt_getprop(boot_fdt, node, "migrate", nullptr))) {
        psci_0_1_ids.migrate = be32_to_cpu(*v);
        psci_ops.migrate = psci_0_1_migrate;
    }
    return 0;
}

static int psci_0_2_init(int node)
{
    int err = get_set_conduit_method(node);
    if (err)
        return err;
    return psci_probe();
}

static int psci_1_0_init(int node)
{
    int err = psci_0_2_init(node);
    if (err)
        return err;
    // The feature bits were filled in by psci_probe. Passing false selects platform-coordinated
    // mode; a refusal is logged but does not fail the init.
    if (psci_has_osi_support()) {
        pr_info("OSI mode supported.\n");
        psci_set_osi_mode(false);
    }
    return 0;
}

// The first node (in tree order) that matches one of the three compatibles.
int psci_dt_init(void)
{
    static const struct {
        const char *compatible;
        int (*init)(int node);
    } matches[] = {
        {"arm,psci", psci_0_1_init},
        {"arm,psci-0.2", psci_0_2_init},
        {"arm,psci-1.0", psci_1_0_init},
    };
    const void *fdt = boot_fdt;
    if (!fdt)
        return -ENODEV;
    int depth = 0;
    for (int node = fdt_next_node(fdt, -1, &depth); node >= 0;
         node = fdt_next_node(fdt, node, &depth)) {
        // of the entries the node matches, the one named earliest in its
        // "compatible" list wins
        int best = -1, best_score = 0;
        // A lower nonzero score wins. If entry 1 scores 2 and entry 2 scores 1, the 1.0 init runs.
        for (int i = 0; i < (int)ARRAY_SIZE(matches); i++) {
            int score = of_fdt_is_compatible(fdt, node, matches[i].compatible);
            if (score && (!best_score || score < best_score)) {
                best = i;
                best_score = score;
            }
        }
        if (best < 0)
            continue;
        // A matching but disabled node ends the search; later nodes are not tried.
        if (!of_fdt_device_is_available(fdt, node))
            return -ENODEV;
        return matches[best].init(node);
    }
    return -ENODEV;
}

int psci_acpi_init(void)
{
    // ACPI is not used on this platform road
    pr_info("is not implemented in ACPI.\n");
    return -EOPNOTSUPP;
}
