/* The return from a signal handler: the address 64-bit signal frames put
   in the handler's link register. */
    .text
    .globl __kernel_rt_sigreturn
    .type __kernel_rt_sigreturn, %function
    .balign 4
__kernel_rt_sigreturn:
    mov x8, #139 /* rt_sigreturn */
    svc #0
    .size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn

/* The kernel's version code, for programs that ask which kernel made the
   image. */
    .section .note.Ovrel, "a", %note
    .balign 4
    .long 6          /* name size: "Ovrel" and its NUL */
    .long 4          /* descriptor size */
    .long 0          /* type */
    .asciz "Ovrel"
    .balign 4
    .long VDSO_VERSION_CODE
    .balign 4
