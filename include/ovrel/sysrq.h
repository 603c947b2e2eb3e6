#pragma once
// Magic SysRq: emergency commands reached from the keyboard chord, the
// serial break sequence or /proc/sysrq-trigger. Each command key maps to an
// operation; keyboard-style triggers are filtered by the enable mask.
#include <ovrel/types.h>

// Enable-mask bits of operations (1 as a whole mask enables everything).
#define SYSRQ_ENABLE_ALL 0x0001
#define SYSRQ_ENABLE_LOG 0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP 0x0008
#define SYSRQ_ENABLE_SYNC 0x0010
#define SYSRQ_ENABLE_REMOUNT 0x0020
#define SYSRQ_ENABLE_SIGNAL 0x0040
#define SYSRQ_ENABLE_BOOT 0x0080
#define SYSRQ_ENABLE_RTNICE 0x0100
#define SYSRQ_DEFAULT_ENABLE 0x01b6

// Keys '0'-'9', 'a'-'z', 'A'-'Z' have a slot each.
#define SYSRQ_KEY_TABLE_SIZE 62

// One operation (shared by several keys where the handler reads the key).
struct sysrq_operation {
    void (*handler)(u8 key);
    const char *help_msg;
    const char *action_msg;
    int enable_mask;
};

extern int sysrq_enable_mask;

// Runs `key` when SysRq is enabled, honouring the enable mask.
void handle_sysrq(u8 key);
// Runs `key`, checking the mask only when `check_mask`.
void __handle_sysrq(u8 key, bool check_mask);
// Installs or removes an operation: 0, or -1 when the slot does not hold
// the expected value (empty for register, `op` for unregister).
int register_sysrq_key(u8 key, const sysrq_operation *op);
int unregister_sysrq_key(u8 key, const sysrq_operation *op);
// 1 when always enabled, else the mask.
int sysrq_mask(void);
// Stores a new mask (the sysctl's setter); 0.
int sysrq_toggle_support(int enable_mask);
const sysrq_operation *sysrq_get_key_op(u8 key);

// Portable rules (also built for the host).
// Slot of a key, or -1 for a character without one.
int sysrq_key_table_index(u8 key);
// The key of a slot (inverse of the above).
u8 sysrq_index_key(int index);
// Whether an operation with `op_mask` bits may run under `mask`.
bool sysrq_op_allowed(int mask, bool always_enabled, int op_mask);
// The help line's text after the "sysrq: " prefix: each distinct operation's
// help once, in table order, then a newline; the length written.
int sysrq_help_text(const sysrq_operation *const *table, char *buf, size_t size);
// The character a key code of a US keyboard gives (0 for none).
u8 sysrq_keycode_to_char(unsigned int keycode);
// The largest key code a reset chord may name.
#define SYSRQ_RESET_KEY_MAX 0x2ff
#define SYSRQ_RESET_SEQ_MAX 20
