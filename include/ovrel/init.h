#pragma once
// Init calls: registration functions of built-in components, run once at
// boot by level (kernel_init). Each entry is a 32-bit offset from the entry to
// the function, so the table needs no relocation.
#include <ovrel/compiler.h>

typedef int (*initcall_t)(void);
typedef int initcall_entry_t;

static inline initcall_t initcall_from_entry(const initcall_entry_t *entry)
{
    return (initcall_t)((unsigned long)entry + *entry);
}

#ifdef VMOVREL_HOST
#define __define_initcall(fn, id)
#else
// The entry is emitted by an asm statement inside a never-called stub so that
// the compiler resolves the (possibly mangled, possibly static) function name.
#define __define_initcall(fn, id)                                                      \
    [[gnu::used]] __init static void __initcall_stub_##fn##_##id(void)                 \
    {                                                                                   \
        __asm__ __volatile__(".pushsection \".initcall" #id ".init\", \"a\"\n"         \
                             ".balign 4\n.long %c0 - .\n.popsection" ::"i"(fn));       \
    }
#endif

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
#define module_init(fn) device_initcall(fn)

// Early registration functions of console drivers, run by console_init.
#ifdef VMOVREL_HOST
#define console_initcall(fn)
#else
#define console_initcall(fn)                                                           \
    [[gnu::used]] __init static void __con_initcall_stub_##fn(void)                    \
    {                                                                                   \
        __asm__ __volatile__(".pushsection \".con_initcall.init\", \"a\"\n"           \
                             ".balign 4\n.long %c0 - .\n.popsection" ::"i"(fn));       \
    }
#endif

// Old-style setup handlers of the command line ("option=" -> handler).
struct obs_kernel_param {
    const char *str;
    int (*setup_func)(char *);
    int early;
};
#ifdef VMOVREL_HOST
#define __setup_param(str, unique_id, fn, early)
#else
#define __setup_param(str, unique_id, fn, early)                                       \
    static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;        \
    static const obs_kernel_param __setup_##unique_id __used                           \
        __section(".init.setup") __aligned(8) = {__setup_str_##unique_id, fn, early}
#endif
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

#define COMMAND_LINE_SIZE 2048
// The boot command line (from the device tree), the unchanged copy for later
// readers, and the working copy that the parameter passes cut into words.
extern char boot_cmdline_text[COMMAND_LINE_SIZE];
extern char *saved_cmdline_text;
extern char *work_cmdline_text;
void parse_early_param(void);
void parse_early_options(char *cmdline);

// Start-up phase that many subsystems test.
enum system_states {
    SYSTEM_BOOTING = 0,
    SYSTEM_SCHEDULING = 1,
    SYSTEM_FREEING_INITMEM = 2,
    SYSTEM_RUNNING = 3,
    SYSTEM_HALT = 4,
    SYSTEM_POWER_OFF = 5,
    SYSTEM_RESTART = 6,
    SYSTEM_SUSPEND = 7,
};
extern enum system_states system_state;

extern "C" void start_kernel(void);
int do_one_initcall(initcall_t fn);
extern bool initcall_debug;
extern bool rodata_enabled;
extern bool reset_devices;
extern char *rdinit_program;
extern char *init_program;
