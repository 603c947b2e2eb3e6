#pragma once
// Host stand-ins of the processor's barrier and hint instructions.
#define isb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define dsb(opt) __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define dmb(opt) __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define sev() do { } while (0)
#define wfe() __builtin_ia32_pause()
#define wfi() __builtin_ia32_pause()
#define cpu_relax() __builtin_ia32_pause()
