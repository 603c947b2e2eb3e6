#pragma once
// GNU build ids of ELF notes.
#include <ovrel/types.h>

#define BUILD_ID_SIZE_MAX 20

// Finds the build id in a buffer of ELF notes; 0 or -22.
[[nodiscard]] int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);
[[nodiscard]] int parse_build_id_buf(unsigned char *build_id, u32 *size, const void *note_start,
                                     u32 note_size);
