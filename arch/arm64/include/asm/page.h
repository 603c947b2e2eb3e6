#pragma once
// Whole-page operations (assembly; DC ZVA and paired loads/stores). Both
// addresses must be page-aligned.
extern "C" void clear_page(void *addr);
extern "C" void copy_page(void *to, const void *from);
