#pragma once
// Landmarks of the kernel image, defined by the linker script.
extern "C" char _text[], _stext[], _etext[], _end[], _sdata[], _edata[];
extern "C" char __init_begin[], __init_end[], _sinittext[], _einittext[];
extern "C" char __bss_start[], __bss_stop[], __start_rodata[], __end_rodata[];
extern "C" char __idmap_text_start[], __idmap_text_end[];
// Hard- and soft-interrupt entry code (__irq_entry, __softirq_entry).
extern "C" char __irqentry_text_start[], __irqentry_text_end[];
extern "C" char __softirqentry_text_start[], __softirqentry_text_end[];
