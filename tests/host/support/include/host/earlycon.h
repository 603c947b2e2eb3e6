#pragma once
// Host stand-in of the early console's fixed-map window: tests install a
// buffer as the UART's register page.
#include <ovrel/types.h>

// The page the early console maps (null: mapping gives a null base).
extern u8 *host_earlycon_window;
