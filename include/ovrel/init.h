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

extern char boot_command_line[];
extern char *saved_command_line;
void parse_early_param(void);
void parse_early_options(char *cmdline);
