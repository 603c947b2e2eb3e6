// Where the running image starts and how large it is, from the link: kept
// apart from the placement logic, which is also built and tested on the host.
#include "efistub.h"

extern "C" char _text[], _edata[], _end[];

unsigned long stub_image_start(void) { return (unsigned long)_text; }
unsigned long stub_kernel_size(void) { return (unsigned long)(_edata - _text); }
unsigned long stub_kernel_memsize(void) { return (unsigned long)(_end - _text); }
