#pragma once
// Text to integer conversion. The strict family (kstrto*) accepts a whole
// string holding one number and an optional final newline and reports
// errors; the lenient family (simple_strto*) parses a prefix, tells where it
// stopped and never fails. Both share one radix detector and accumulator.
#include <ovrel/compiler.h>

// Set in the result of _parse_integer when the value did not fit in 64 bits;
// the low 31 bits count the characters consumed.
#define KSTRTOX_OVERFLOW (1U << 31)

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
                                  size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);
[[nodiscard]] int kstrtobool(const char *s, bool *res);

[[nodiscard]] static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return _kstrtoul(s, base, res);
}
[[nodiscard]] static inline int kstrtol(const char *s, unsigned int base, long *res)
{
    return _kstrtol(s, base, res);
}
[[nodiscard]] static inline int kstrtou64(const char *s, unsigned int base, u64 *res)
{
    return kstrtoull(s, base, (unsigned long long *)res);
}
[[nodiscard]] static inline int kstrtos64(const char *s, unsigned int base, s64 *res)
{
    return kstrtoll(s, base, (long long *)res);
}
[[nodiscard]] static inline int kstrtou32(const char *s, unsigned int base, u32 *res)
{
    return kstrtouint(s, base, res);
}
[[nodiscard]] static inline int kstrtos32(const char *s, unsigned int base, s32 *res)
{
    return kstrtoint(s, base, res);
}

// From-user twins: copy a bounded piece of user memory first (-14 on a fault).
[[nodiscard]] int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
                                      unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base,
                                     long long *res);
[[nodiscard]] int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base,
                                     unsigned long *res);
[[nodiscard]] int kstrtol_from_user(const char __user *s, size_t count, unsigned int base,
                                    long *res);
[[nodiscard]] int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base,
                                       unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base,
                                      int *res);
[[nodiscard]] int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base,
                                      u16 *res);
[[nodiscard]] int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base,
                                      s16 *res);
[[nodiscard]] int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base,
                                     u8 *res);
[[nodiscard]] int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base,
                                     s8 *res);
[[nodiscard]] int kstrtobool_from_user(const char __user *s, size_t count, bool *res);

unsigned long long simple_strntoull(const char *startp, size_t max_chars, char **endp,
                                    unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

// Copies a comma-separated list of integers from user memory into a new
// array: element 0 is the count, the numbers follow. The caller frees it.
[[nodiscard]] int parse_int_array_user(const char __user *from, size_t count, int **array);
