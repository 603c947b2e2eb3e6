/* A freestanding program loaded by the kernel's ELF loader (linked as a
   fixed-address program, as a static position-independent one and, with an
   interpreter, as a broken one). It checks the initial stack it was started
   with and exits 0 when all is right, N when check N failed:
   argc and argv ("probe" callers pass two arguments, the second "a1"),
   the environment ("E=1"), 16-byte alignment, and the auxiliary vector
   (page size, entry, program headers, AT_RANDOM, AT_EXECFN, AT_PLATFORM,
   no interpreter base). Given "addr" instead of "a1", it exits with bits
   16-23 of its load address. Written without the kernel's headers on purpose. */
typedef unsigned long u64;

#define AT_NULL 0
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_ENTRY 9
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_RANDOM 25
#define AT_EXECFN 31
#define AT_SYSINFO_EHDR 33

/* hidden: reached PC-relative, so the position-independent build needs no relocation */
extern char __ehdr_start[] __attribute__((visibility("hidden")));
void _start(void) __attribute__((visibility("hidden")));

/* What the compiler may call to clear the vector table below. */
__attribute__((used)) void *memset(void *d, int c, unsigned long n)
{
    volatile unsigned char *p = (volatile unsigned char *)d;
    while (n--)
        *p++ = (unsigned char)c;
    return d;
}

static int str_eq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

#define CHECK(n, cond)                                                                             \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return (n);                                                                            \
    } while (0)

static __attribute__((used)) long probe_main(u64 *sp)
{
    CHECK(1, ((u64)sp & 15) == 0);
    long argc = (long)sp[0];
    char **argv = (char **)(sp + 1);
    CHECK(2, argc == 2);
    CHECK(3, argv[2] == 0);
    /* "addr": report bits 16-23 of the load address instead (64 KiB
       aligned placement, so these are the low random bits) */
    if (str_eq(argv[1], "addr"))
        return (long)(((u64)__ehdr_start >> 16) & 0xff);
    CHECK(4, str_eq(argv[1], "a1"));
    char **envp = argv + argc + 1;
    CHECK(5, envp[0] && str_eq(envp[0], "E=1") && envp[1] == 0);
    u64 *av = (u64 *)(envp + 2);
    u64 got[40] = {0};
    int seen_random = 0;
    for (; av[0] != AT_NULL; av += 2) {
        if (av[0] < 40)
            got[av[0]] = av[1];
        if (av[0] == AT_RANDOM)
            seen_random = 1;
    }
    CHECK(6, got[AT_PAGESZ] == 4096);
    CHECK(7, got[AT_ENTRY] == (u64)_start);
    CHECK(8, got[AT_PHENT] == 56 && got[AT_PHNUM] >= 2);
    /* the program headers follow the ELF header the loader mapped */
    CHECK(9, got[AT_PHDR] == (u64)__ehdr_start + 64);
    CHECK(10, got[AT_BASE] == 0);
    CHECK(11, seen_random && got[AT_RANDOM] > (u64)sp);
    const unsigned char *rnd = (const unsigned char *)got[AT_RANDOM];
    int nonzero = 0;
    for (int i = 0; i < 16; i++)
        nonzero |= rnd[i];
    CHECK(12, nonzero);
    CHECK(13, got[AT_EXECFN] && str_eq((const char *)got[AT_EXECFN], argv[0]));
    CHECK(14, got[AT_PLATFORM] && str_eq((const char *)got[AT_PLATFORM], "aarch64"));
    CHECK(15, got[AT_SYSINFO_EHDR] != 0);
#ifdef PROBE_PIE
    /* placed by the loader, not at the link address 0 */
    CHECK(16, (u64)__ehdr_start != 0 && ((u64)__ehdr_start & 4095) == 0);
#else
    CHECK(16, (u64)__ehdr_start == 0x400000);
#endif
    /* writable data and zeroed data work */
    static volatile long bss_word;
    static volatile long data_word = 5;
    CHECK(17, bss_word == 0 && data_word == 5);
    bss_word = 7;
    data_word = 6;
    CHECK(18, bss_word == 7 && data_word == 6);
    return 0;
}

__attribute__((naked, used)) void _start(void)
{
    __asm__ __volatile__("mov x0, sp\n"
                         "bl probe_main\n"
                         "1: mov x8, #94\n" /* exit_group(probe_main's result) */
                         "svc #0\n"
                         "b 1b\n");
}
