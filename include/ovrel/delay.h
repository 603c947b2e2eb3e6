#pragma once
// Busy-wait delays (on the architected counter) and sleeping delays.
void __delay(unsigned long cycles);
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
// Sleeps at least min microseconds, typically no longer than max, in `state`.
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);
static inline void usleep_range(unsigned long min, unsigned long max) { usleep_range_state(min, max, 0x0002); }
static inline void usleep_idle_range(unsigned long min, unsigned long max) { usleep_range_state(min, max, 0x0402); }
static inline void fsleep(unsigned long usecs)
{
    if (usecs <= 10)
        udelay(usecs);
    else if (usecs <= 20000)
        usleep_range(usecs, 2 * usecs);
    else
        msleep((unsigned int)((usecs + 999) / 1000));
}
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
extern unsigned long loops_per_jiffy;
extern unsigned long lpj_fine;
void calibrate_delay(void);
