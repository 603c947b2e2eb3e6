#pragma once
// Parsers for option strings of boot parameters and other subsystems:
// integer lists with ranges, sizes with binary suffixes, name=value words
// with double quotes, comma-separated option lists and argument vectors.
#include <ovrel/gfp.h>
#include <ovrel/compiler.h>

// 0: no integer; 1: an integer; 2: an integer and a comma (consumed);
// 3: an integer followed by '-' (a range; the '-' is not consumed).
int get_option(char **str, int *pint);
// ints[0] receives the number of integers stored in ints[1..nints-1]; with
// nints 0 the integers are only counted (ints must still hold one int).
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
// Splits off the next name[=value] word of args (modified in place) and
// answers the start of the following one.
char *next_arg(char *args, char **param, char **val);
bool parse_option_str(const char *str, const char *option);

// A NULL-terminated vector of the whitespace-separated words of str, or NULL
// when memory runs out; release it with argv_free.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
