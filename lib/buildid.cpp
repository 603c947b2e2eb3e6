// GNU build ids from ELF note buffers.
#include <ovrel/build_id.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/string.h>

#define NT_GNU_BUILD_ID 3

// The name and then the descriptor follow this header, each padded to a multiple of 4 bytes.
struct elf_note {
    u32 n_namesz;
    u32 n_descsz;
    u32 n_type;
};

// Walks the notes; the first GNU build id of 1 to 20 bytes wins.
int parse_build_id_buf(unsigned char *build_id, u32 *size, const void *note_start, u32 note_size)
{
    const char note_name[] = "GNU";
    // Counts the terminating NUL, so it is 4 and the comparison below covers the NUL too.
    const size_t note_name_sz = sizeof(note_name);
    u64 note_offs = 0;
    u32 name_sz, desc_sz;
    const char *data;

    while (note_offs + sizeof(elf_note) < note_size) {
        elf_note nhdr;
        // Copied out because the buffer need not be aligned for u32 reads.
        memcpy(&nhdr, (const char *)note_start + note_offs, sizeof(nhdr));

        name_sz = nhdr.n_namesz;
        desc_sz = nhdr.n_descsz;
        // Summed in u64 so that huge sizes cannot wrap past the check below. A 4-byte name and a
        // 20-byte descriptor at offset 0 give 12 + 4 + 20 = 36.
        u64 new_offs = note_offs + sizeof(elf_note) + ALIGN((u64)name_sz, 4) + ALIGN((u64)desc_sz, 4);
        // the whole note must lie inside the buffer
        if (new_offs > note_size)
            break;

        if (nhdr.n_type == NT_GNU_BUILD_ID && name_sz == note_name_sz &&
            !strncmp((const char *)note_start + note_offs + sizeof(elf_note), note_name, name_sz) &&
            desc_sz > 0 && desc_sz <= BUILD_ID_SIZE_MAX) {
            data = (const char *)note_start + note_offs + sizeof(elf_note) + ALIGN(note_name_sz, 4);
            memcpy(build_id, data, desc_sz);
            // The caller's buffer must hold BUILD_ID_SIZE_MAX bytes, since a shorter id is
            // zero-filled to that length.
            memset(build_id + desc_sz, 0, BUILD_ID_SIZE_MAX - desc_sz);
            if (size)
                *size = desc_sz;
            return 0;
        }
        note_offs = new_offs;
    }
    return -EINVAL;
}

int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
    return parse_build_id_buf(build_id, nullptr, buf, buf_size);
}
