#pragma once
// BUG and WARN. A warning prints "------------[ cut here ]------------", the
// site and a report, taints the kernel and goes on; a bug stops the kernel.
//
// In the kernel every site is a BRK #0x800 instruction described by an entry
// of the bug table ("__bug_table": the BRK's address and the source file,
// both relative to their fields, the line and the flags below). The break
// handler finds the entry (report_bug) and either continues after the BRK
// (WARN) or ends the task (BUG). Host builds of portable code report
// through __warn / __bug directly.
#include <ovrel/compiler.h>
#include <ovrel/types.h>

struct pt_regs;
__cold void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs,
                   const char *fmt, ...);
__noreturn __cold void __bug(const char *file, int line);
__printf(1, 2) void __warn_printk(const char *fmt, ...);

#define CUT_HERE "------------[ cut here ]------------\n"

// Flags of a bug-table entry; bits 15:8 carry the taint to apply.
#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

// The taint of warnings (TAINT_WARN).
#define __BUG_TAINT_WARN 9

struct bug_entry {
    int bug_addr_disp; // BRK instruction, relative to this field
    int file_disp;     // source path, relative to this field
    unsigned short line;
    unsigned short flags;
};

enum bug_trap_type {
    BUG_TRAP_TYPE_NONE = 0,
    BUG_TRAP_TYPE_WARN = 1,
    BUG_TRAP_TYPE_BUG = 2,
};

static inline unsigned long bug_addr(const bug_entry *bug)
{
    return (unsigned long)&bug->bug_addr_disp + bug->bug_addr_disp;
}

// Finds the entry of the BRK at `bugaddr` and reports it: answers whether it
// was a WARN (continue), a BUG (kill) or no bug site at all.
enum bug_trap_type report_bug(unsigned long bugaddr, pt_regs *regs);
bug_entry *find_bug(unsigned long bugaddr);
void bug_get_file_line(bug_entry *bug, const char **file, unsigned int *line);
// Lets every one-time warning report again.
void generic_bug_clear_once(void);

#ifdef VMOVREL_HOST

#define __WARN_printf(taint, fmt, ...) \
    __warn(__FILE__, __LINE__, __builtin_return_address(0), taint, nullptr, fmt, ##__VA_ARGS__)
#define __WARN_FLAGS(flags) \
    __warn(__FILE__, __LINE__, __builtin_return_address(0), (flags) >> 8, nullptr, nullptr)
#define BUG() __bug(__FILE__, __LINE__)

#else

// One BRK #0x800 with its bug-table entry; the file name goes into a string
// section of its own so identical names are merged. The entry is tied to
// the function's own text section (SHF_LINK_ORDER), so that it is dropped
// with the function when the linker collects unused code, instead of
// keeping every function with a BUG or WARN site alive.
#define __BUG_FLAGS_ASM(flags, extra)                                            \
    __asm__ __volatile__(".Lbug%=: brk 0x800\n"                                  \
                         "     .pushsection .rodata.str1.1, \"aMS\", @progbits, 1\n" \
                         ".Lbugfile%=: .asciz \"" __FILE__ "\"\n"               \
                         "     .popsection\n"                                    \
                         "     .pushsection __bug_table, \"awo\", @progbits, .Lbug%=\n" \
                         "     .balign 4\n"                                      \
                         "     .long .Lbug%= - .\n"                              \
                         "     .long .Lbugfile%= - .\n"                          \
                         "     .short %c0\n"                                     \
                         "     .short %c1\n"                                     \
                         "     .popsection\n" extra                              \
                         :                                                       \
                         : "i"(__LINE__), "i"(flags))

#define __WARN_FLAGS(flags) __BUG_FLAGS_ASM(BUGFLAG_WARNING | (flags), "")
// The message (after the cut line) is printed first; the trap adds the rest.
#define __WARN_printf(taint, fmt, ...)                                           \
    do {                                                                         \
        __warn_printk(fmt, ##__VA_ARGS__);                                       \
        __WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(taint));                \
    } while (0)
#define BUG()                                                                    \
    do {                                                                         \
        __BUG_FLAGS_ASM(0, "");                                                  \
        __builtin_unreachable();                                                 \
    } while (0)

#endif

#define WARN_ON(cond)                                                            \
    ({                                                                           \
        bool __c = !!(cond);                                                     \
        if (unlikely(__c))                                                       \
            __WARN_FLAGS(BUGFLAG_TAINT(__BUG_TAINT_WARN));                       \
        unlikely(__c);                                                           \
    })
#define WARN(cond, fmt, ...)                                                     \
    ({                                                                           \
        bool __c = !!(cond);                                                     \
        if (unlikely(__c))                                                       \
            __WARN_printf(__BUG_TAINT_WARN, fmt, ##__VA_ARGS__);                 \
        unlikely(__c);                                                           \
    })
#define WARN_TAINT(cond, taint, fmt, ...)                                        \
    ({                                                                           \
        bool __c = !!(cond);                                                     \
        if (unlikely(__c))                                                       \
            __WARN_printf(taint, fmt, ##__VA_ARGS__);                            \
        unlikely(__c);                                                           \
    })
#ifdef VMOVREL_HOST
#define WARN_ON_ONCE(cond)                                                       \
    ({                                                                           \
        static bool __warned __data_once;                                                    \
        bool __c = !!(cond);                                                     \
        if (unlikely(__c) && !__warned) {                                        \
            __warned = true;                                                     \
            __WARN_FLAGS(BUGFLAG_TAINT(__BUG_TAINT_WARN));                       \
        }                                                                        \
        unlikely(__c);                                                           \
    })
#else
// The entry itself remembers that it reported (BUGFLAG_DONE).
#define WARN_ON_ONCE(cond)                                                       \
    ({                                                                           \
        bool __c = !!(cond);                                                     \
        if (unlikely(__c))                                                       \
            __WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(__BUG_TAINT_WARN));        \
        unlikely(__c);                                                           \
    })
#endif
#define WARN_ONCE(cond, fmt, ...)                                                \
    ({                                                                           \
        static bool __warned __data_once;                                                    \
        bool __c = !!(cond);                                                     \
        if (unlikely(__c) && !__warned) {                                        \
            __warned = true;                                                     \
            __WARN_printf(__BUG_TAINT_WARN, fmt, ##__VA_ARGS__);                 \
        }                                                                        \
        unlikely(__c);                                                           \
    })
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
