// Host stand-ins for the kernel services the text formatter calls: symbol
// names, calendar conversion and the "%pK" access decision.
#include <ovrel/kallsyms.h>
#include <ovrel/time.h>
#include <ovrel/sprintf.h>
#include <host/text.h>

// Symbols print as "sym_<address>+0x0/0x10" so tests can see which form ran.
int sprint_symbol(char *buffer, unsigned long address)
{
    return snprintf(buffer, KSYM_SYMBOL_LEN, "sym_%lx+0x0/0x10", address);
}
int sprint_symbol_build_id(char *buffer, unsigned long address)
{
    return snprintf(buffer, KSYM_SYMBOL_LEN, "sym_%lx+0x0/0x10 [mod 0123]", address);
}
int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
    return snprintf(buffer, KSYM_SYMBOL_LEN, "sym_%lx", address);
}
int sprint_backtrace(char *buffer, unsigned long address)
{
    return sprint_symbol(buffer, address - 1);
}
int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
    return sprint_symbol_build_id(buffer, address - 1);
}

static int kptr_access = 0;
void host_set_kptr_access(int access) { kptr_access = access; }
int kptr_restrict_access(void) { return kptr_access; }
