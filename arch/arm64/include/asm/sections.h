#pragma once
// Landmarks of the kernel image, defined by the linker script.
extern "C" char _text[], _stext[], _etext[], _end[], _sdata[], _edata[];
extern "C" char __init_begin[], __init_end[], _sinittext[], _einittext[];
extern "C" char __bss_start[], __bss_stop[], __start_rodata[], __end_rodata[];
extern "C" char __idmap_text_start[], __idmap_text_end[];
