// The PL011's settings decisions, apart from the hardware: the baud divisor
// in 64ths, the line-control value, the status masks and the rate a
// console finds programmed.
#include <ovrel/amba/serial.h>
#include <ovrel/termios.h>

unsigned int pl011_quot(unsigned int uartclk, unsigned int baud)
{
    // the divisor in 64ths: uartclk / (16 x baud) x 64, rounded; a rate
    // above uartclk / 16 is only reached with 8x oversampling
    if (baud > uartclk / 16)
        return (unsigned int)(((u64)uartclk * 8 + baud / 2) / baud);
    return (unsigned int)(((u64)uartclk * 4 + baud / 2) / baud);
}

unsigned int pl011_ovs_adjust_quot(unsigned int baud, unsigned int quot)
{
    // sample the start bit earlier at the highest rates
    if (baud >= 3000000 && baud < 3250000 && quot > 1)
        return quot - 1;
    if (baud > 3250000 && quot > 2)
        return quot - 2;
    return quot;
}

unsigned int pl011_lcrh(unsigned int cflag, unsigned int fifosize)
{
    unsigned int lcr_h;
    switch (cflag & CSIZE) {
    case CS5:
        lcr_h = UART01x_LCRH_WLEN_5;
        break;
    case CS6:
        lcr_h = UART01x_LCRH_WLEN_6;
        break;
    case CS7:
        lcr_h = UART01x_LCRH_WLEN_7;
        break;
    default:
        lcr_h = UART01x_LCRH_WLEN_8;
        break;
    }
    if (cflag & CSTOPB)
        lcr_h |= UART01x_LCRH_STP2;
    if (cflag & PARENB) {
        lcr_h |= UART01x_LCRH_PEN;
        if (!(cflag & PARODD))
            lcr_h |= UART01x_LCRH_EPS;
        if (cflag & CMSPAR)
            lcr_h |= UART01x_LCRH_SPS;
    }
    if (fifosize > 1)
        lcr_h |= UART01x_LCRH_FEN;
    return lcr_h;
}

void pl011_status_masks(unsigned int iflag, unsigned int cflag, unsigned int *read_mask,
                        unsigned int *ignore_mask)
{
    unsigned int rd = UART011_DR_OE | 255;
    if (iflag & INPCK)
        rd |= UART011_DR_FE | UART011_DR_PE;
    if (iflag & (IGNBRK | BRKINT | PARMRK))
        rd |= UART011_DR_BE;

    unsigned int ign = 0;
    if (iflag & IGNPAR)
        ign |= UART011_DR_FE | UART011_DR_PE;
    if (iflag & IGNBRK) {
        ign |= UART011_DR_BE;
        // ignoring parity and break also drops overruns
        if (iflag & IGNPAR)
            ign |= UART011_DR_OE;
    }
    // reception off: every character is dropped
    if (!(cflag & CREAD))
        ign |= UART_DUMMY_DR_RX;
    *read_mask = rd;
    *ignore_mask = ign;
}

unsigned int pl011_baud_from_divisors(unsigned int uartclk, unsigned int ibrd, unsigned int fbrd)
{
    u64 div = 64ull * ibrd + fbrd;
    return div ? (unsigned int)((u64)uartclk * 4 / div) : 0;
}
