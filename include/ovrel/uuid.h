#pragma once
// RFC 4122 UUIDs and their GUID twins (the same 16-byte value with the first
// three fields stored little-endian). Text form: 36 characters, hex pairs
// with '-' at positions 8, 13, 18 and 23.
#include <ovrel/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

struct guid_t {
    u8 b[UUID_SIZE];
};

struct uuid_t {
    u8 b[UUID_SIZE];
};

// Whether the first 36 characters have the text form (the terminator is not
// checked).
bool uuid_is_valid(const char *uuid);
// 0, or -22 (the text is not a UUID).
[[nodiscard]] int guid_parse(const char *uuid, guid_t *u);
[[nodiscard]] int uuid_parse(const char *uuid, uuid_t *u);

// Random version-4 values with the RFC 4122 variant.
void generate_random_uuid(unsigned char uuid[UUID_SIZE]);
void generate_random_guid(unsigned char guid[UUID_SIZE]);
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *u);
