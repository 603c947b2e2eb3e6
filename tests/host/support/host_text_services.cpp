// Host stand-ins for the kernel services the text formatter calls: the
// symbol table, calendar conversion and the "%pK" access decision.
#include <ovrel/kallsyms.h>
#include <ovrel/time.h>
#include <ovrel/sprintf.h>
#include <host/text.h>

// The kernel symbol table of the host build: the synthetic image that the
// tests of tests/host/kernel/test_kallsyms.cpp describe (the real lookup code reads it), in
// which the text formatter's tests find "sym_1000" at 0x1000.
#include "../kernel/kallsyms_fixture_table.inc"

static int kptr_access = 0;
void host_set_kptr_access(int access) { kptr_access = access; }
int kptr_restrict_access(void) { return kptr_access; }
