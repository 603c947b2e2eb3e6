// UUIDs and GUIDs: validation, parsing and random generation.
#include <ovrel/uuid.h>
#include <ovrel/errno.h>
#include <ovrel/hexdump.h>
#include <ovrel/random.h>

// Text byte i goes to stored byte *_index[i]: GUIDs keep their first three
// fields little-endian.
static const u8 guid_index[UUID_SIZE] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
static const u8 uuid_index[UUID_SIZE] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Where each of the 16 hex pairs starts in the text.
static const u8 si[UUID_SIZE] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

static inline bool uu_isxdigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool uuid_is_valid(const char *uuid)
{
    for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (uuid[i] != '-')
                return false;
        } else if (!uu_isxdigit(uuid[i])) {
            return false;
        }
    }
    return true;
}

static int uuid_parse_into(const char *uuid, u8 b[UUID_SIZE], const u8 ei[UUID_SIZE])
{
    if (!uuid_is_valid(uuid))
        return -EINVAL;
    for (unsigned int i = 0; i < UUID_SIZE; i++) {
        int hi = hex_to_bin((unsigned char)uuid[si[i] + 0]);
        int lo = hex_to_bin((unsigned char)uuid[si[i] + 1]);
        b[ei[i]] = (u8)((hi << 4) | lo);
    }
    return 0;
}

int guid_parse(const char *uuid, guid_t *u) { return uuid_parse_into(uuid, u->b, guid_index); }

int uuid_parse(const char *uuid, uuid_t *u) { return uuid_parse_into(uuid, u->b, uuid_index); }

void generate_random_uuid(unsigned char uuid[UUID_SIZE])
{
    get_random_bytes(uuid, UUID_SIZE);
    // version 4 (random) in the time-high field, RFC 4122 variant
    uuid[6] = (uuid[6] & 0x0f) | 0x40;
    uuid[8] = (uuid[8] & 0x3f) | 0x80;
}

void generate_random_guid(unsigned char guid[UUID_SIZE])
{
    get_random_bytes(guid, UUID_SIZE);
    // the time-high field is little-endian: its high byte is byte 7
    guid[7] = (guid[7] & 0x0f) | 0x40;
    guid[8] = (guid[8] & 0x3f) | 0x80;
}

void uuid_gen(uuid_t *u) { generate_random_uuid(u->b); }

void guid_gen(guid_t *u) { generate_random_guid(u->b); }
