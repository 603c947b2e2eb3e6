#pragma once
// The host's own libraries as oracles, behind names that do not collide with
// the kernel's declarations.
#include <cstddef>
#include <vector>

using bytes = std::vector<unsigned char>;

// liblzo2: LZO1X-1 (with its own dictionary size) and the safe decoder.
bytes oracle_lzo1x_1_compress(const bytes &in);
int oracle_lzo1x_decompress_safe(const bytes &in, bytes &out, size_t cap);
