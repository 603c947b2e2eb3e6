// Stand-ins of capabilities (security framework, credentials).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// No task holds a capability until credentials come with processes.
STANDIN bool capable(int cap) { return false; }
