// Host service: the tick counter. Host tests move it by hand.
#include <ovrel/jiffies.h>

volatile unsigned long jiffies;
unsigned long round_jiffies_relative(unsigned long j) { return j; }
