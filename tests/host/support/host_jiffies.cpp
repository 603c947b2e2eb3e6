// Host service: the tick counter. Host tests move it by hand.
#include <ovrel/jiffies.h>

volatile unsigned long jiffies;
