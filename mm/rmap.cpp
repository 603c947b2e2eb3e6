// Reverse mapping of anonymous and file pages.
#include <ovrel/rmap.h>
