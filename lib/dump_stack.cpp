// The architecture description shown in stack dumps ("Hardware name: ...").
#include <ovrel/compiler.h>
#include <ovrel/sprintf.h>

char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
    va_end(args);
}
