#pragma once
// CPUs as devices of the "cpu" bus: /sys/devices/system/cpu/cpuN, the
// system-wide CPU masks beside them, and the online and offline operations
// that move a CPU through the hot-plug states.
#include <ovrel/device.h>
#include <ovrel/device/bus.h>

// One per possible CPU, owned by the architecture.
struct cpu {
    int node_id;      // NUMA node, NUMA_NO_NODE when unknown
    int hotpluggable; // may be taken offline
    device dev;
};

extern const bus_type cpu_subsys;

// Fills and registers the device of CPU `num`: 0 or the registration error
// (the device is put then).
[[nodiscard]] int register_cpu(cpu *cpu, int num);
void unregister_cpu(cpu *cpu);
// The device of CPU `cpu`, null for a number past the CPU ids or a CPU that
// is not possible or has no device yet.
device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
// A child device that needs no power management, freed by its release;
// an error pointer on failure.
__printf(4, 5) device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups,
                                         const char *fmt, ...);

// The online and offline operations of the bus (kernel/cpu.cpp).
[[nodiscard]] int cpu_device_up(device *dev);
[[nodiscard]] int cpu_device_down(device *dev);

// Registers the "cpu" subsystem; the driver core calls it once at boot.
void cpu_dev_init(void);

// Containers: devices whose offline asks the container itself.
extern const bus_type container_subsys;
struct container_dev {
    device dev;
    int (*offline)(container_dev *cdev);
};
void container_dev_init(void);

// The architecture's answers to the "vulnerabilities" files.
ssize_t cpu_show_meltdown(device *dev, device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v1(device *dev, device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v2(device *dev, device_attribute *attr, char *buf);
ssize_t cpu_show_spec_store_bypass(device *dev, device_attribute *attr, char *buf);
