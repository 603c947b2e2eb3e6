// The OID registry: lookup by DER encoding through a table sorted by a small
// hash, and conversion of encodings to dotted text.
#include <ovrel/oid_registry.h>
#include <ovrel/asn1_decoder.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include "oid_registry_data.h"

// Finds registered OIDs with a binary search and turns encodings into dotted text. The search
// needs oid_search_table sorted by exactly the order compared here, so the hash must match the one
// that built the table: bytes 55 04 03 sum to 92, 92 * 33 + 2 is 0xbde, and folding gives 0xd5. An
// encoding that is not found yields OID__NR. parse_OID strips the tag and length before searching,
// while sprint_OID takes a registered encoding from oid_data and passes it to sprint_oid, which
// builds the text arc by arc.
enum OID look_up_OID(const void *data, size_t datasize)
{
    const unsigned char *octets = (const unsigned char *)data;
    unsigned int i, j, k, hash;

    hash = datasize - 1;
    for (i = 0; i < datasize; i++)
        hash += octets[i] * 33;
    hash = (hash >> 24) ^ (hash >> 16) ^ (hash >> 8) ^ hash;
    hash &= 0xff;

    // by hash, then length, then bytes from the end: OIDs of one family
    // differ mostly in their last arcs
    i = 0;
    k = OID__NR;
    while (i < k) {
        unsigned char xhash;
        enum OID oid;
        size_t len;

        j = (i + k) / 2;
        xhash = oid_search_table[j].hash;
        if (xhash > hash) {
            k = j;
            continue;
        }
        if (xhash < hash) {
            i = j + 1;
            continue;
        }
        oid = oid_search_table[j].oid;
        len = oid_index[oid + 1] - oid_index[oid];
        if (len > datasize) {
            k = j;
            continue;
        }
        if (len < datasize) {
            i = j + 1;
            continue;
        }
        while (len > 0) {
            unsigned char a = oid_data[oid_index[oid] + --len];
            unsigned char b = octets[len];
            if (a > b) {
                k = j;
                goto next;
            }
            if (a < b) {
                i = j + 1;
                goto next;
            }
        }
        return oid;
    next:;
    }
    return OID__NR;
}

// Returns 0 for any well-framed element, even an unregistered one; the caller must compare *oid
// with OID__NR.
int parse_OID(const void *data, size_t datasize, enum OID *oid)
{
    const unsigned char *v = (const unsigned char *)data;

    // The length byte must cover exactly the rest, so trailing data is refused: 06 03 55 04 03 has
    // datasize 5 and length 3.
    if (datasize < 2 + 1 || v[0] != ASN1_OID || v[1] != datasize - 2)
        return -EBADMSG;
    *oid = look_up_OID(v + 2, datasize - 2);
    return 0;
}

// Appends text to the buffer; false (nothing more written) when it does not
// fit with its terminator.
static bool put_text(char **buf, size_t *size, const char *text, size_t len)
{
    // Equality fails too, because the terminator needs a byte: five characters need a size of at
    // least six.
    if (len >= *size)
        return false;
    for (size_t i = 0; i < len; i++)
        (*buf)[i] = text[i];
    (*buf)[len] = '\0';
    *buf += len;
    *size -= len;
    return true;
}

// Writes no terminator and returns the length; put_text adds the terminator. A sep of 0 means no
// separator.
static size_t format_arc(char *out, char sep, unsigned long num)
{
    char digits[24];
    size_t n = 0, len = 0;

    // Digits come out lowest first and are reversed below. Testing at the end lets 0 produce one
    // digit.
    do {
        digits[n++] = '0' + num % 10;
        num /= 10;
    } while (num);
    if (sep)
        out[len++] = sep;
    while (n)
        out[len++] = digits[--n];
    return len;
}

int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize)
{
    const unsigned char *v = (const unsigned char *)data, *end = v + datasize;
    char piece[48];
    unsigned char n;
    size_t ret, len;

    if (v >= end)
        goto bad;

    // the first byte holds the first two arcs
    n = *v++;
    // Byte 0x2a is 42, giving 1.2; byte 0x55 is 85, which is past 80 and gives 2.5.
    len = format_arc(piece, 0, n < 80 ? n / 40 : 2);
    len += format_arc(piece + len, '.', n < 80 ? n % 40 : n - 80);
    if (!put_text(&buffer, &bufsize, piece, len))
        return -ENOBUFS;
    ret = len;

    while (v < end) {
        unsigned long num;

        n = *v++;
        if (!(n & 0x80)) {
            num = n;
        } else {
            // Each byte adds seven bits, highest group first, and a set top bit means more follow:
            // 86 48 gives 6 * 128 + 72 = 840. Data that ends inside an arc is bad.
            num = n & 0x7f;
            do {
                if (v >= end)
                    goto bad;
                n = *v++;
                num <<= 7;
                num |= n & 0x7f;
            } while (n & 0x80);
        }
        len = format_arc(piece, '.', num);
        if (!put_text(&buffer, &bufsize, piece, len))
            return -ENOBUFS;
        ret += len;
    }
    // The text length without its terminator.
    return ret;

bad:
    put_text(&buffer, &bufsize, "(bad)", 5);
    return -EBADMSG;
}

int sprint_OID(enum OID oid, char *buffer, size_t bufsize)
{
    int ret;

    BUG_ON((unsigned int)oid >= OID__NR);
    ret = sprint_oid(oid_data + oid_index[oid], oid_index[oid + 1] - oid_index[oid], buffer, bufsize);
    // Registry data is built in, so a malformed entry is a bug in the table, while a short buffer
    // is an ordinary error for the caller.
    BUG_ON(ret == -EBADMSG);
    return ret;
}
