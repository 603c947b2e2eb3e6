// Host service: the architecture's checksum routines in portable C.
#include <asm/checksum.h>

extern "C" unsigned int do_csum(const unsigned char *buff, int len)
{
    if (len <= 0)
        return 0;
    // Sum 16-bit little-endian words in stream order starting at an even
    // stream offset; an odd address is handled by the final byte swap that
    // the architecture routine also does (its words are address aligned).
    bool odd = (unsigned long)buff & 1;
    unsigned long long sum = 0;
    int i = 0;
    if (odd) {
        sum += (unsigned long long)buff[0] << 8;
        i = 1;
    }
    for (; i + 1 < len; i += 2)
        sum += buff[i] | (buff[i + 1] << 8);
    if (i < len)
        sum += buff[i];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    if (odd)
        sum = ((sum & 0xff) << 8) | (sum >> 8);
    return (unsigned int)sum;
}
