#pragma once
// Hardware addresses in text.
#include <ovrel/types.h>

#define ETH_ALEN 6

// Parses "xx:xx:xx:xx:xx:xx" (exactly ':' between six hex pairs; characters
// after the 17th are ignored). mac is written only when the text is valid.
bool mac_pton(const char *s, u8 *mac);
