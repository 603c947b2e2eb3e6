#pragma once
// Reboot, restart, halt and power-off (kernel/reboot.cpp), and the machine
// hooks of the architecture that end each sequence.
#include <ovrel/notifier.h>

#define SYS_DOWN 0x0001 // notifier action: restart
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

enum reboot_mode {
    REBOOT_UNDEFINED = -1,
    REBOOT_COLD = 0,
    REBOOT_WARM,
    REBOOT_HARD,
    REBOOT_SOFT,
    REBOOT_GPIO,
};
extern enum reboot_mode reboot_mode;
extern enum reboot_mode panic_reboot_mode;

// Recorded from "reboot=" for architectures with several reboot methods.
enum reboot_type {
    BOOT_TRIPLE = 't',
    BOOT_KBD = 'k',
    BOOT_BIOS = 'b',
    BOOT_ACPI = 'a',
    BOOT_EFI = 'e',
    BOOT_CF9_FORCE = 'p',
    BOOT_CF9_SAFE = 'q',
};
extern enum reboot_type reboot_type;
extern int reboot_default;
extern int reboot_cpu;
extern int reboot_force;

extern int C_A_D; // Ctrl-Alt-Del restarts at once when set

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
void do_kernel_restart(char *cmd);

// Machine hooks (arch): they end the sequences below and do not return
// (restart and power-off call do_kernel_restart / do_kernel_power_off).
void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_emergency_restart(void);
void migrate_to_reboot_cpu(void);

void kernel_restart_prepare(char *cmd);
void kernel_restart(char *cmd);
void kernel_halt(void);
void kernel_power_off(void);
bool kernel_can_power_off(void);
void do_kernel_power_off(void);
void emergency_restart(void);

// Legacy power-off callback (null when none).
extern void (*pm_power_off)(void);

// Sys-off handlers: drivers' restart and power-off routines, by mode.
enum sys_off_mode : int {
    SYS_OFF_MODE_POWER_OFF_PREPARE, // blocking chain, may sleep
    SYS_OFF_MODE_POWER_OFF,         // atomic chain
    SYS_OFF_MODE_RESTART_PREPARE,   // blocking chain, may sleep
    SYS_OFF_MODE_RESTART,           // atomic chain
};
#define SYS_OFF_PRIO_PLATFORM -256
#define SYS_OFF_PRIO_LOW -128
#define SYS_OFF_PRIO_DEFAULT 0
#define SYS_OFF_PRIO_HIGH 192
#define SYS_OFF_PRIO_FIRMWARE 224

struct sys_off_data {
    int mode;
    void *cb_data;
    const char *cmd;
};
struct sys_off_handler;

// Any priority other than 0 must be unique within its chain.
[[nodiscard]] struct sys_off_handler *
register_sys_off_handler(enum sys_off_mode mode, int priority,
                         int (*callback)(struct sys_off_data *data), void *cb_data);
void unregister_sys_off_handler(struct sys_off_handler *handler);
[[nodiscard]] int register_platform_power_off(void (*power_off)(void));
void unregister_platform_power_off(void (*power_off)(void));

// Device-managed variants: the registration ends when the device's managed
// resources are released.
struct device;
int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
                                  int (*callback)(struct sys_off_data *data), void *cb_data);
int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data),
                                    void *cb_data);
int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data),
                                  void *cb_data);
int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb);

// Power-off and reboot through the user-space commands, run from the system
// workqueue; a forced power-off that cannot start the command powers off
// directly.
#define POWEROFF_CMD_PATH_LEN 256
extern char poweroff_cmd[POWEROFF_CMD_PATH_LEN];
void orderly_poweroff(bool force);
void orderly_reboot(void);
// Thermal and regulator drivers: power off once per boot, forcibly after
// ms_until_forced if the orderly way has not finished.
void hw_protection_shutdown(const char *reason, int ms_until_forced);
void ctrl_alt_del(void);
