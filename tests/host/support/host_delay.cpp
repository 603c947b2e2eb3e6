// Host busy-wait delay: polling loops only need time to pass.
#include <ovrel/delay.h>
#include <unistd.h>

void udelay(unsigned long usecs)
{
    usleep((useconds_t)usecs);
}
