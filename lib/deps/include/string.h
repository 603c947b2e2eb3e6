#pragma once
// Freestanding stand-in of the C header that the called libraries' headers
// include: the kernel's own string routines.
#include <ovrel/string.h>
