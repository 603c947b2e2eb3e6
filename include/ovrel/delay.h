#pragma once
// Busy-wait delays (on the architected counter) and sleeping delays.
void __delay(unsigned long cycles);
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
void msleep(unsigned int msecs);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
extern unsigned long loops_per_jiffy;
extern unsigned long lpj_fine;
void calibrate_delay(void);
