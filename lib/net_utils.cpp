// Hardware addresses in text.
#include <ovrel/net_utils.h>
#include <ovrel/hexdump.h>
#include <ovrel/string.h>

static inline bool nu_isxdigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool mac_pton(const char *s, u8 *mac)
{
    const size_t maxlen = 3 * ETH_ALEN - 1; // "XX:XX:XX:XX:XX:XX"

    if (strnlen(s, maxlen) < maxlen)
        return false;
    // check everything first so that a bad text leaves mac untouched
    for (int i = 0; i < ETH_ALEN; i++) {
        if (!nu_isxdigit(s[i * 3]) || !nu_isxdigit(s[i * 3 + 1]))
            return false;
        if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
            return false;
    }
    for (int i = 0; i < ETH_ALEN; i++)
        mac[i] = (u8)((hex_to_bin((unsigned char)s[i * 3]) << 4) |
                      hex_to_bin((unsigned char)s[i * 3 + 1]));
    return true;
}
