/* The first user-space test program: prints a line and the pass/fail
 * summary the boot runner reads, then powers the machine off. It uses only
 * the C library's own definitions, never the kernel's headers. */
#include <stdio.h>
#include <unistd.h>
#include <sys/reboot.h>

int main(void)
{
    printf("hello from user space\n");
    printf("1 passed, 0 failed\n");
    fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}
