#pragma once
// Option-token matching: turns option strings such as mount options into
// tokens and typed arguments.
#include <ovrel/compiler.h>

// One argument captured by match_token: [from, to).
struct substring_t {
    char *from;
    char *to;
};
typedef substring_t match_substring;

// A table of {token, pattern}, ended by an entry whose pattern is null; that
// entry's token is the answer when nothing matches.
struct match_token {
    int token;
    const char *pattern;
};
typedef const match_token match_table_t[];

// Most arguments one pattern may capture.
#define MAX_OPT_ARGS 3

int match_token(char *s, const struct match_token *table, substring_t args[]);
[[nodiscard]] int match_int(substring_t *s, int *result);
[[nodiscard]] int match_uint(substring_t *s, unsigned int *result);
[[nodiscard]] int match_u64(substring_t *s, u64 *result);
[[nodiscard]] int match_octal(substring_t *s, int *result);
[[nodiscard]] int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
[[nodiscard]] char *match_strdup(const substring_t *s);
