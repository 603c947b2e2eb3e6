#pragma once
// Busy-wait delays (on the architected counter) and sleeping delays.
void __delay(unsigned long cycles);
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
void msleep(unsigned int msecs);
