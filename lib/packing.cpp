// Bit-field packing into byte buffers, one logical byte at a time.
#include <ovrel/packing.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>

static u8 packing_bitrev8(u8 b)
{
    b = (u8)((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = (u8)((b & 0xcc) >> 2 | (b & 0x33) << 2);
    return (u8)((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

// Buffer byte of logical byte `box` under the quirks.
static size_t packing_box_addr(int box, size_t len, u8 quirks)
{
    size_t i = len - 1 - box; // big-endian: logical byte 0 is the last one
    if (quirks & QUIRK_LITTLE_ENDIAN)
        i = (i / 4) * 4 + 3 - i % 4;
    if (quirks & QUIRK_LSW32_IS_FIRST)
        i = (len / 4 - 1 - i / 4) * 4 + i % 4;
    return i;
}

int packing(void *pbuf, u64 *uval, int startbit, int endbit, size_t pbuflen, enum packing_op op,
            u8 quirks)
{
    int value_width = startbit - endbit + 1;
    u8 *buf = (u8 *)pbuf;

    if (startbit < endbit)
        return -EINVAL;
    if (value_width > 64)
        return -ERANGE;
    // The field must lie inside the buffer, and word quirks need whole words.
    if (endbit < 0 || (size_t)(startbit / 8) >= pbuflen)
        return -EINVAL;
    if ((quirks & (QUIRK_LITTLE_ENDIAN | QUIRK_LSW32_IS_FIRST)) && pbuflen % 4)
        return -EINVAL;
    if (op == PACK && value_width < 64 && *uval >= (1ULL << value_width))
        return -ERANGE;

    if (op == UNPACK)
        *uval = 0;

    int first_box = startbit / 8, last_box = endbit / 8;
    for (int box = first_box; box >= last_box; box--) {
        // The field's bits within this byte, and where they sit in the value.
        int box_start = (box == first_box) ? startbit % 8 : 7;
        int box_end = (box == last_box) ? endbit % 8 : 0;
        int proj_start = box * 8 + box_start - endbit;
        int proj_end = box * 8 + box_end - endbit;
        u64 proj_mask = GENMASK_ULL(proj_start, proj_end);
        u8 box_mask = (u8)GENMASK(box_start, box_end);
        size_t addr = packing_box_addr(box, pbuflen, quirks);

        if (op == UNPACK) {
            u8 byte = buf[addr];
            if (quirks & QUIRK_MSB_ON_THE_RIGHT)
                byte = packing_bitrev8(byte);
            u64 pval = (u64)((byte & box_mask) >> box_end);
            *uval |= (pval << proj_end) & proj_mask;
        } else {
            u8 pval = (u8)(((*uval & proj_mask) >> proj_end) << box_end);
            u8 mask = box_mask;
            if (quirks & QUIRK_MSB_ON_THE_RIGHT) {
                pval = packing_bitrev8(pval);
                mask = packing_bitrev8(mask);
            }
            buf[addr] = (u8)((buf[addr] & ~mask) | pval);
        }
    }
    return 0;
}
