/*
 * Escaping and unescaping each go through one general function that takes a flag mask, and the
 * inline wrappers only fill in its length or buffer arguments. The two directions use separate
 * flag sets, so a mask built for one must not be passed to the other.
 */
#pragma once
// String helpers with the kernel's own rules: reversible escaping, sizes with
// three significant digits, sysfs comparisons and string arrays.
#include <ovrel/types.h>
#include <ovrel/compiler.h>

struct device;
struct file;
struct task_struct;

#define ESCAPE_SPACE 0x01
#define ESCAPE_SPECIAL 0x02
#define ESCAPE_NULL 0x04
#define ESCAPE_OCTAL 0x08
// Equals 0x0f, so hex output is not part of it and ESCAPE_HEX has to be asked for by name.
#define ESCAPE_ANY (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP 0x10
#define ESCAPE_ANY_NP (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX 0x20
#define ESCAPE_NA 0x40
#define ESCAPE_NAP 0x80
#define ESCAPE_APPEND 0x100

// The numbering differs from the escape side: 0x02 is octal here but ESCAPE_SPECIAL above.
#define UNESCAPE_SPACE 0x01
#define UNESCAPE_OCTAL 0x02
#define UNESCAPE_HEX 0x04
#define UNESCAPE_SPECIAL 0x08
#define UNESCAPE_ANY (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

enum string_size_units {
    STRING_UNITS_10, // "kB", "MB", ... (powers of 1000)
    STRING_UNITS_2,  // "KiB", "MiB", ... (powers of 1024)
};

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);
// The length comes from strlen, so src must be NUL-terminated and the terminator itself is not
// passed on for escaping.
static inline int string_escape_str(const char *src, char *dst, size_t sz, unsigned int flags,
                                    const char *only)
{
    return string_escape_mem(src, __builtin_strlen(src), dst, sz, flags, only);
}
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
// Source and destination are the same buffer, so the escaped text is overwritten; the size passed
// is 0 because no separate destination capacity exists.
static inline int string_unescape_inplace(char *buf, unsigned int flags)
{
    return string_unescape(buf, buf, 0, flags);
}
static inline int string_unescape_any_inplace(char *buf)
{
    return string_unescape(buf, buf, 0, UNESCAPE_ANY);
}

[[nodiscard]] char *kstrdup_quotable(const char *src, gfp_t gfp);
[[nodiscard]] char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp);
[[nodiscard]] char *kstrdup_quotable_file(file *file, gfp_t gfp);

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

bool sysfs_streq(const char *s1, const char *s2);
int match_string(const char *const *array, size_t n, const char *string);
int __sysfs_match_string(const char *const *array, size_t n, const char *s);
// Needs a true array, since ARRAY_SIZE cannot count the entries behind a pointer.
#define sysfs_match_string(_a, _s) __sysfs_match_string(_a, ARRAY_SIZE(_a), _s)
char *strreplace(char *s, char old, char new_);

ssize_t strscpy_pad(char *dest, const char *src, size_t count);
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);
size_t strlcat(char *dest, const char *src, size_t count);
char *strnchrnul(const char *s, size_t count, int c);

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
void kfree_strarray(char **array, size_t n);
char **devm_kasprintf_strarray(device *dev, const char *prefix, size_t n);

__noreturn void fortify_panic(const char *name);
void __read_overflow2_field(size_t avail, size_t wanted);
void __write_overflow_field(size_t avail, size_t wanted);
