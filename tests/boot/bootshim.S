// A minimal boot loader for boot tests: started by QEMU as firmware (-bios),
// it enters the kernel image that the test placed in memory the way a boot
// loader would, but with values of its own choosing in x1-x3, so that tests
// can see how the kernel treats a boot loader that breaks the protocol.
// Layout (little-endian 64-bit words right after the code, patched by the
// test runner): kernel entry address, device-tree address, x1, x2, x3.
    .text
    .globl _start
_start:
    adr x9, params
    ldp x10, x0, [x9]
    ldp x1, x2, [x9, #16]
    ldr x3, [x9, #32]
    br x10
    .balign 8
params:
    .quad 0, 0, 0, 0, 0
