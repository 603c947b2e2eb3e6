// UCS-2 strings and their UTF-8 form.
#include <ovrel/ucs2_string.h>

unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
    unsigned long length = 0;

    // The bound is tested before the load, so s[maxlength] is never read.
    while (length < maxlength && s[length])
        length++;
    return length;
}

unsigned long ucs2_strlen(const ucs2_char_t *s) { return ucs2_strnlen(s, ~0UL); }

// Both maxlength and the result are in bytes. An odd trailing byte is dropped by the division: 5
// allows two units, so at most 4 comes back, terminator not counted.
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength)
{
    return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}

int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
    for (;; a++, b++, len--) {
        if (len == 0)
            return 0;
        if (*a < *b)
            return -1;
        if (*a > *b)
            return 1;
        if (*a == 0) // both end here
            return 0;
    }
}

unsigned long ucs2_utf8size(const ucs2_char_t *src)
{
    unsigned long j = 0;

    for (unsigned long i = 0; src[i]; i++) {
        u16 c = src[i];
        if (c >= 0x800)
            j += 3;
        else if (c >= 0x80)
            j += 2;
        else
            j += 1;
    }
    return j;
}

// Here maxlength is the room in dest in bytes. It also bounds the units read, which is enough
// because each unit yields at least one byte.
unsigned long ucs2_as_utf8(u8 *dest, const ucs2_char_t *src, unsigned long maxlength)
{
    unsigned long j = 0;
    unsigned long limit = ucs2_strnlen(src, maxlength);

    for (unsigned long i = 0; maxlength && i < limit; i++) {
        u16 c = src[i];

        if (c >= 0x800) {
            // A sequence that does not fit whole is dropped and ends the copy, so dest never holds
            // a partial character.
            if (maxlength < 3)
                break;
            maxlength -= 3;
            // Example: 0x20ac becomes e2 82 ac.
            dest[j++] = (u8)(0xe0 | (c & 0xf000) >> 12);
            dest[j++] = (u8)(0x80 | (c & 0x0fc0) >> 6);
            dest[j++] = (u8)(0x80 | (c & 0x003f));
        } else if (c >= 0x80) {
            if (maxlength < 2)
                break;
            maxlength -= 2;
            dest[j++] = (u8)(0xc0 | (c & 0x7c0) >> 6);
            dest[j++] = (u8)(0x80 | (c & 0x03f));
        } else {
            maxlength -= 1;
            dest[j++] = (u8)(c & 0x7f);
        }
    }
    // Text that fills dest exactly gets no NUL, so callers must rely on the returned length.
    if (maxlength)
        dest[j] = '\0';
    return j;
}
