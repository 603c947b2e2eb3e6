// Stand-ins of loadable modules (modules).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// no modules: nothing to list in an oops report
STANDIN void print_modules(void) {}
