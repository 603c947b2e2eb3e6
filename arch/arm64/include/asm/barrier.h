/*
 * Single-instruction barriers and wait hints, whose "memory" clobber also stops the compiler
 * moving memory accesses across them.
 */
#pragma once
#define isb() __asm__ __volatile__("isb" ::: "memory")
/* The option is stringized unexpanded, so dsb(ish) emits "dsb ish". */
#define dsb(opt) __asm__ __volatile__("dsb " #opt ::: "memory")
#define dmb(opt) __asm__ __volatile__("dmb " #opt ::: "memory")
#define sev() __asm__ __volatile__("sev" ::: "memory")
#define wfe() __asm__ __volatile__("wfe" ::: "memory")
#define wfi() __asm__ __volatile__("wfi" ::: "memory")
#define cpu_relax() __asm__ __volatile__("yield" ::: "memory")
