// Plain "%p" prints a keyed hash of the pointer so that kernel addresses do
// not leak into logs; "%pK" prints the value only to privileged readers.
// The key is random, made once per boot (lib/vsprintf-boot.cpp fills it).
#include "vsprintf.h"
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/siphash.h>
#include <ovrel/string.h>

static siphash_key_t ptr_key __read_mostly;
// Written once, after the whole key, with release ordering.
static bool filled_random_ptr_key __read_mostly;

bool no_hash_pointers __ro_after_init;
static int debug_boot_weak_hash __ro_after_init;
int kptr_restrict __read_mostly;

void fill_ptr_key(const void *random_bytes)
{
    memcpy(&ptr_key, random_bytes, sizeof(ptr_key));
    __atomic_store_n(&filled_random_ptr_key, true, __ATOMIC_RELEASE);
}

static bool ptr_key_ready(void) { return __atomic_load_n(&filled_random_ptr_key, __ATOMIC_ACQUIRE); }

int __init debug_boot_weak_hash_enable(char *str)
{
    debug_boot_weak_hash = 1;
    pr_info("debug_boot_weak_hash enabled\n");
    return 0;
}

int __init no_hash_pointers_enable(char *str)
{
    static const char S[] = "**********************************************************\n";
    static const char N[] = "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n";
    static const char E[] = "**                                                      **\n";

    if (no_hash_pointers)
        return 0;
    no_hash_pointers = true;

    pr_warn("%s", S);
    pr_warn("%s", N);
    pr_warn("%s", E);
    pr_warn("** This system shows unhashed kernel memory addresses   **\n");
    pr_warn("** via the console, logs, and other interfaces. This    **\n");
    pr_warn("** might reduce the security of your system.            **\n");
    pr_warn("%s", E);
    pr_warn("** If you see this message and you are not debugging    **\n");
    pr_warn("** the kernel, report this immediately to your system   **\n");
    pr_warn("** administrator!                                       **\n");
    pr_warn("%s", E);
    pr_warn("%s", N);
    pr_warn("%s", S);
    return 0;
}

static int __ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
    if (!ptr_key_ready())
        return -EBUSY;
    // only the low 32 bits: the leading zeros show it is not an address
    *hashval_out = (u32)siphash_1u64((unsigned long)ptr, &ptr_key);
    return 0;
}

int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
    return __ptr_to_hashval(ptr, hashval_out);
}

static inline u32 hash_64_generic(u64 val, unsigned int bits)
{
    return (u32)((val * 0x61C8864680B583EBULL) >> (64 - bits));
}

char *default_pointer(char *buf, char *end, const void *ptr, format_spec spec)
{
    unsigned long hashval;

    if (unlikely(no_hash_pointers))
        return pointer_string(buf, end, ptr, spec);
    // null and error values are not addresses and stay readable
    if (IS_ERR_OR_NULL(ptr))
        return pointer_string(buf, end, ptr, spec);
    if (unlikely(debug_boot_weak_hash)) {
        hashval = hash_64_generic((unsigned long)ptr, 32);
        return pointer_string(buf, end, (const void *)hashval, spec);
    }
    if (__ptr_to_hashval(ptr, &hashval)) {
        // as wide as a real value, so columns stay aligned
        const char *str = sizeof(ptr) == 8 ? "(____ptrval____)" : "(ptrval)";
        spec.field_width = 2 * sizeof(ptr);
        if (spec.precision == -1)
            spec.precision = 2 * sizeof(ptr);
        return string_nocheck(buf, end, str, spec);
    }
    return pointer_string(buf, end, (const void *)hashval, spec);
}

char *restricted_pointer(char *buf, char *end, const void *ptr, format_spec spec)
{
    switch (kptr_restrict) {
    case 0:
        return default_pointer(buf, end, ptr, spec);
    case 1:
        // The interrupted task is not the reader: whoever reads the text
        // later cannot be asked about from here.
        if (in_hardirq() || in_serving_softirq() || in_nmi()) {
            if (spec.field_width == -1)
                spec.field_width = 2 * sizeof(ptr);
            return error_string(buf, end, "pK-error", spec);
        }
        if (!kptr_restrict_access())
            ptr = nullptr;
        break;
    case 2:
    default:
        ptr = nullptr;
        break;
    }
    return pointer_string(buf, end, ptr, spec);
}
