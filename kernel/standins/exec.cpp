// Stand-ins of program-execution services not built yet.
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/binfmts.h>
#include <ovrel/err.h>

// --- exec ---------------------------------------------------------------------------------
// No exec core yet: the ELF loader registers its format into nothing and is
// never asked to load; the services it calls refuse.
STANDIN void __register_binfmt(linux_binfmt *fmt, int insert) {}
STANDIN file *open_exec(const char *name) { return (file *)ERR_PTR(-ENOENT); }
STANDIN void would_dump(linux_binprm *bprm, file *f) {}
STANDIN void allow_write_access(file *f) {}
STANDIN int begin_new_exec(linux_binprm *bprm) { return -ENOSYS; }
STANDIN void setup_new_exec(linux_binprm *bprm) {}
STANDIN int setup_arg_pages(linux_binprm *bprm, unsigned long stack_top, int executable_stack) { return -ENOSYS; }
STANDIN void set_binfmt(linux_binfmt *fmt) {}
STANDIN void finalize_exec(linux_binprm *bprm) {}
