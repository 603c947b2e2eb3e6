#pragma once
// BUG and WARN. A warning prints "------------[ cut here ]------------", the
// site and a report, taints the kernel and goes on; a bug stops the kernel.
#include <ovrel/compiler.h>

struct pt_regs;
__cold void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs,
                   const char *fmt, ...);
__noreturn __cold void __bug(const char *file, int line);

#define BUGFLAG_TAINT(t) (t)
#define __WARN_printf(taint, fmt, ...) \
    __warn(__FILE__, __LINE__, __builtin_return_address(0), taint, nullptr, fmt, ##__VA_ARGS__)

#define WARN_ON(cond)                                                \
    ({                                                               \
        bool __c = !!(cond);                                         \
        if (unlikely(__c))                                           \
            __WARN_printf(9, nullptr);                               \
        unlikely(__c);                                               \
    })
#define WARN(cond, fmt, ...)                                         \
    ({                                                               \
        bool __c = !!(cond);                                         \
        if (unlikely(__c))                                           \
            __WARN_printf(9, fmt, ##__VA_ARGS__);                    \
        unlikely(__c);                                               \
    })
#define WARN_ON_ONCE(cond)                                           \
    ({                                                               \
        static bool __warned;                                        \
        bool __c = !!(cond);                                         \
        if (unlikely(__c) && !__warned) {                            \
            __warned = true;                                         \
            __WARN_printf(9, nullptr);                               \
        }                                                            \
        unlikely(__c);                                               \
    })
#define WARN_ONCE(cond, fmt, ...)                                    \
    ({                                                               \
        static bool __warned;                                        \
        bool __c = !!(cond);                                         \
        if (unlikely(__c) && !__warned) {                            \
            __warned = true;                                         \
            __WARN_printf(9, fmt, ##__VA_ARGS__);                    \
        }                                                            \
        unlikely(__c);                                               \
    })
#define BUG() __bug(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
