#pragma once
// Packing of values into arbitrarily placed bit fields of byte buffers.
// Bit b lives in logical byte b / 8 counted from the end of the buffer.
#include <ovrel/types.h>

#define QUIRK_MSB_ON_THE_RIGHT 0x01U // bits of each byte mirrored
#define QUIRK_LITTLE_ENDIAN 0x02U    // bytes of each 32-bit word reversed
#define QUIRK_LSW32_IS_FIRST 0x04U   // 32-bit words in reverse order

enum packing_op {
    PACK = 0,   // value into buffer
    UNPACK = 1, // buffer into value
};

int packing(void *pbuf, u64 *uval, int startbit, int endbit, size_t pbuflen, enum packing_op op,
            u8 quirks);
