#pragma once
// Symbol lookup for printing code addresses (the symbol service of the log
// and modules subsystem). Each writer renders into a buffer of
// KSYM_SYMBOL_LEN bytes and answers the text length.
#include <ovrel/compiler.h>

#define KSYM_NAME_LEN 512
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s %s]") + (KSYM_NAME_LEN - 1) + \
                         2 * (BITS_PER_LONG * 3 / 10) + (56 - 1) + 1 + 40)

int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);
