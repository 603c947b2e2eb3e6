// Stand-ins of firmware error handling, runtime services and SDEI (firmware interfaces).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// firmware error handling and runtime services, 32-bit tasks: none
STANDIN int apei_claim_sea(pt_regs *regs) { return -ENOENT; }
STANDIN bool efi_runtime_fixup_exception(pt_regs *regs, const char *msg) { return false; }

// --- SDEI events (firmware interfaces, SDEI glue) -------------------------------
// No SDEI firmware driver: no event is ever registered, so none is handled
// and no interrupted register can be fetched.
extern "C" STANDIN bool sdei_exit_with_hvc = false;
STANDIN int sdei_api_event_context(u32 query, u64 *result) { return -EOPNOTSUPP; }
STANDIN int sdei_event_handler(pt_regs *regs, sdei_registered_event *arg) { return 0; }

// UEFI boot parameters, ESRT and machine-owner-key tables (firmware interfaces):
// no "efi=noruntime"/"noefi" yet, and neither table is read

STANDIN bool efi_runtime_disabled(void) { return false; }
STANDIN void efi_esrt_init(void) {}
STANDIN void efi_mokvar_table_init(void) {}
