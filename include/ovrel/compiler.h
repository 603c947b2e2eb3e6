#pragma once
#include <ovrel/types.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __aligned(n) __attribute__((aligned(n)))
#define __packed __attribute__((packed))
#define __noreturn __attribute__((noreturn))
#undef __always_inline
#define __always_inline inline __attribute__((always_inline))
#define noinline __attribute__((noinline))
#define __weak __attribute__((weak))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __cold __attribute__((cold))
#define __maybe_unused __attribute__((unused))
#define __must_check [[nodiscard]]
#define __visible __attribute__((visibility("default")))
#define fallthrough [[fallthrough]]

#define barrier() __asm__ __volatile__("" ::: "memory")

// Single-copy-atomic accesses that the compiler may neither tear, merge nor
// repeat. Used for words that other CPUs or interrupt handlers change.
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val) (*(volatile __typeof__(x) *)&(x) = (val))

// Flags of once-only warnings and messages, kept together so that all can
// be re-armed at once (clear_warn_once).
#ifdef VMOVREL_HOST
#define __data_once
#else
#define __data_once __attribute__((section(".data.once")))
#endif

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

// Reaches the record that embeds `ptr` as its `member`.
#define container_of(ptr, type, member) \
    ((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

// A user pointer. The compiler refuses to dereference one or to turn it into
// a kernel pointer (noderef, an error with -Werror=noderef); in the kernel it
// also lives in an address space of its own, so a kernel pointer does not
// pass for a user one either. Data moves only by copy-in/copy-out
// (copy_from_user, get_user, ...). The host build keeps only noderef: its
// fake user memory is ordinary host buffers that tests hand in directly.
#ifdef VMOVREL_HOST
#define __user __attribute__((noderef))
#else
#define __user __attribute__((noderef, address_space(1)))
#endif
// The one deliberate way out of `__user`: the same address as a plain
// pointer of `type`, for the user-access primitives alone (the kernel's hand
// user pointers straight to unprivileged loads and stores; the host build's
// fake user memory copies through this). Grep for it to find every place
// that touches user memory directly.
#define __force_kernel_ptr(type, p) ((type)(unsigned long)(p))
#define __iomem

// Boot-only code and data: freed once start-up is over.
#ifdef VMOVREL_HOST
#define __init
#define __initdata
#define __initconst
#define __exit
#else
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit __section(".exit.text")
#endif
#define __ro_after_init __section(".data..ro_after_init")
#define __read_mostly __section(".data..read_mostly")
