#pragma once
// The ELF records the program loader reads (64-bit, little-endian) and the
// numbers of the auxiliary vector a new program finds on its stack.
#include <ovrel/types.h>

typedef u64 Elf64_Addr;
typedef u64 Elf64_Off;
typedef u16 Elf64_Half;
typedef u32 Elf64_Word;
typedef u64 Elf64_Xword;

#define EI_NIDENT 16
#define ELFMAG "\177ELF"
#define SELFMAG 4

// Object-file types.
#define ET_NONE 0
#define ET_REL 1
#define ET_EXEC 2
#define ET_DYN 3
#define ET_CORE 4

// The one machine this loader runs.
#define EM_AARCH64 183

// The file header.
struct elf64_hdr {
    unsigned char e_ident[EI_NIDENT];
    Elf64_Half e_type;
    Elf64_Half e_machine;
    Elf64_Word e_version;
    Elf64_Addr e_entry;
    Elf64_Off e_phoff;
    Elf64_Off e_shoff;
    Elf64_Word e_flags;
    Elf64_Half e_ehsize;
    Elf64_Half e_phentsize;
    Elf64_Half e_phnum;
    Elf64_Half e_shentsize;
    Elf64_Half e_shnum;
    Elf64_Half e_shstrndx;
};
static_assert(sizeof(elf64_hdr) == 64);
static_assert(__builtin_offsetof(elf64_hdr, e_type) == 16);
static_assert(__builtin_offsetof(elf64_hdr, e_machine) == 18);
static_assert(__builtin_offsetof(elf64_hdr, e_entry) == 24);
static_assert(__builtin_offsetof(elf64_hdr, e_phoff) == 32);
static_assert(__builtin_offsetof(elf64_hdr, e_flags) == 48);
static_assert(__builtin_offsetof(elf64_hdr, e_phentsize) == 54);
static_assert(__builtin_offsetof(elf64_hdr, e_phnum) == 56);
typedef elf64_hdr Elf64_Ehdr;

// Program-header types.
#define PT_NULL 0
#define PT_LOAD 1
#define PT_DYNAMIC 2
#define PT_INTERP 3
#define PT_NOTE 4
#define PT_PHDR 6
#define PT_GNU_EH_FRAME 0x6474e550
#define PT_GNU_STACK 0x6474e551
#define PT_GNU_RELRO 0x6474e552
#define PT_GNU_PROPERTY 0x6474e553

// Segment permission bits.
#define PF_X 0x1
#define PF_W 0x2
#define PF_R 0x4

// One program header.
struct elf64_phdr {
    Elf64_Word p_type;
    Elf64_Word p_flags;
    Elf64_Off p_offset;
    Elf64_Addr p_vaddr;
    Elf64_Addr p_paddr;
    Elf64_Xword p_filesz;
    Elf64_Xword p_memsz;
    Elf64_Xword p_align;
};
static_assert(sizeof(elf64_phdr) == 56);
static_assert(__builtin_offsetof(elf64_phdr, p_flags) == 4);
static_assert(__builtin_offsetof(elf64_phdr, p_offset) == 8);
static_assert(__builtin_offsetof(elf64_phdr, p_vaddr) == 16);
static_assert(__builtin_offsetof(elf64_phdr, p_filesz) == 32);
static_assert(__builtin_offsetof(elf64_phdr, p_memsz) == 40);
static_assert(__builtin_offsetof(elf64_phdr, p_align) == 48);
typedef elf64_phdr Elf64_Phdr;

// A note header; the name and then the descriptor follow, each padded to 4.
struct elf64_note {
    Elf64_Word n_namesz;
    Elf64_Word n_descsz;
    Elf64_Word n_type;
};
static_assert(sizeof(elf64_note) == 12);

// The program-property note and the property this kernel acts on.
#define NT_GNU_PROPERTY_TYPE_0 5
#define GNU_PROPERTY_AARCH64_FEATURE_1_AND 0xc0000000U
#define GNU_PROPERTY_AARCH64_FEATURE_1_BTI (1U << 0)

// A property's head inside the note's descriptor; its data follows,
// padded to 8 bytes.
struct gnu_property {
    u32 pr_type;
    u32 pr_datasz;
};
static_assert(sizeof(gnu_property) == 8);

// Auxiliary-vector entry types.
#define AT_NULL 0
#define AT_IGNORE 1
#define AT_EXECFD 2
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_NOTELF 10
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_CLKTCK 17
#define AT_SECURE 23
#define AT_BASE_PLATFORM 24
#define AT_RANDOM 25
#define AT_HWCAP2 26
#define AT_EXECFN 31
#define AT_SYSINFO_EHDR 33
#define AT_MINSIGSTKSZ 51
