// Stand-ins of the terminal layer (TTY and character devices).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/tty.h>

// --- tty ------------------------------------------------------------------------------
// The character-device start-up ends by starting the terminal core; until it
// exists there is nothing to start.
STANDIN int tty_init(void) { return 0; }
