#pragma once
// Run-once blocks: code that runs exactly once system-wide. The block is
// guarded by a done flag under a global lock; once it has run, a static key
// removes even the test of the flag from the fast path (switched from work
// context, never under the lock).
#include <ovrel/jump_label.h>
#include <ovrel/module.h>

bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, static_key_true *once_key, unsigned long *flags, struct module *mod);
// The same for blocks that may sleep (a mutex instead of a spin lock).
bool __do_once_sleepable_start(bool *done);
void __do_once_sleepable_done(bool *done, static_key_true *once_key, struct module *mod);

// Runs func(args) the first time any CPU gets here; answers whether this
// call ran it.
#define DO_ONCE(func, ...)                                                             \
    ({                                                                                 \
        bool ___ret = false;                                                           \
        static bool ___done = false;                                                   \
        static DEFINE_STATIC_KEY_TRUE(___once_key);                                    \
        if (static_branch_unlikely(&___once_key)) {                                    \
            unsigned long ___flags;                                                    \
            ___ret = __do_once_start(&___done, &___flags);                             \
            if (unlikely(___ret)) {                                                    \
                func(__VA_ARGS__);                                                     \
                __do_once_done(&___done, &___once_key, &___flags, THIS_MODULE);        \
            }                                                                          \
        }                                                                              \
        ___ret;                                                                        \
    })

#define DO_ONCE_SLEEPABLE(func, ...)                                                   \
    ({                                                                                 \
        bool ___ret = false;                                                           \
        static bool ___done = false;                                                   \
        static DEFINE_STATIC_KEY_TRUE(___once_key);                                    \
        if (static_branch_unlikely(&___once_key)) {                                    \
            ___ret = __do_once_sleepable_start(&___done);                              \
            if (unlikely(___ret)) {                                                    \
                func(__VA_ARGS__);                                                     \
                __do_once_sleepable_done(&___done, &___once_key, THIS_MODULE);         \
            }                                                                          \
        }                                                                              \
        ___ret;                                                                        \
    })
