#pragma once
// Registers and bits of the PrimeCell UARTs (PL011 and its deeper-FIFO
// variant with 8x oversampling) and of the generic server UART built on them.
#include <ovrel/types.h>

// Register numbers: every access goes through a per-variant table of byte
// offsets indexed by these (offset 0 for a register a layout lacks).
enum {
    REG_DR,
    REG_ST_DMAWM,
    REG_ST_TIMEOUT,
    REG_FR,
    REG_LCRH_RX,
    REG_LCRH_TX,
    REG_IBRD,
    REG_FBRD,
    REG_CR,
    REG_IFLS,
    REG_IMSC,
    REG_RIS,
    REG_MIS,
    REG_ICR,
    REG_DMACR,
    REG_ST_XFCR,
    REG_ST_XON1,
    REG_ST_XON2,
    REG_ST_XOFF1,
    REG_ST_XOFF2,
    REG_ST_ITCR,
    REG_ST_ITIP,
    REG_ST_ABCR,
    REG_ST_ABIMSC,
    REG_ARRAY_SIZE,
};

// Byte offsets of the standard layout.
#define UART01x_DR 0x00
#define UART01x_FR 0x18
#define UART011_LCRH 0x2c
#define UART011_IBRD 0x24
#define UART011_FBRD 0x28
#define UART011_CR 0x30
#define UART011_IFLS 0x34
#define UART011_IMSC 0x38
#define UART011_RIS 0x3c
#define UART011_MIS 0x40
#define UART011_ICR 0x44
#define UART011_DMACR 0x48
// Extra offsets of the split-line-control layout.
#define ST_UART011_DMAWM 0x08
#define ST_UART011_TIMEOUT 0x0c
#define ST_UART011_LCRH_RX 0x1c
#define ST_UART011_XFCR 0x50
#define ST_UART011_XON1 0x54
#define ST_UART011_XON2 0x58
#define ST_UART011_XOFF1 0x5c
#define ST_UART011_XOFF2 0x60
#define ST_UART011_ITCR 0x80
#define ST_UART011_ITIP 0x84
#define ST_UART011_ABCR 0x100
#define ST_UART011_ABIMSC 0x15c

// Data register as read: the character and its error bits.
#define UART011_DR_OE 0x800
#define UART011_DR_BE 0x400
#define UART011_DR_PE 0x200
#define UART011_DR_FE 0x100
#define UART011_DR_ERROR 0xf00

// Flag register.
#define UART011_FR_RI 0x100
#define UART011_FR_TXFE 0x080
#define UART011_FR_RXFF 0x040
#define UART01x_FR_TXFF 0x020
#define UART01x_FR_RXFE 0x010
#define UART01x_FR_BUSY 0x008
#define UART01x_FR_DCD 0x004
#define UART01x_FR_DSR 0x002
#define UART01x_FR_CTS 0x001
#define UART01x_FR_MODEM_ANY (UART01x_FR_DCD | UART01x_FR_DSR | UART01x_FR_CTS)

// Line control.
#define UART01x_LCRH_SPS 0x80
#define UART01x_LCRH_WLEN_8 0x60
#define UART01x_LCRH_WLEN_7 0x40
#define UART01x_LCRH_WLEN_6 0x20
#define UART01x_LCRH_WLEN_5 0x00
#define UART01x_LCRH_FEN 0x10
#define UART01x_LCRH_STP2 0x08
#define UART01x_LCRH_EPS 0x04
#define UART01x_LCRH_PEN 0x02
#define UART01x_LCRH_BRK 0x01

// Control.
#define UART011_CR_CTSEN 0x8000
#define UART011_CR_RTSEN 0x4000
#define UART011_CR_OUT2 0x2000
#define UART011_CR_OUT1 0x1000
#define UART011_CR_RTS 0x0800
#define UART011_CR_DTR 0x0400
#define UART011_CR_RXE 0x0200
#define UART011_CR_TXE 0x0100
#define UART011_CR_LBE 0x0080
#define ST_UART011_CR_OVSFACT 0x0008
#define UART01x_CR_UARTEN 0x0001

// Interrupt bits (mask, raw and masked status, clear).
#define UART011_OEIS 0x400
#define UART011_BEIS 0x200
#define UART011_PEIS 0x100
#define UART011_FEIS 0x080
#define UART011_RTIS 0x040
#define UART011_TXIS 0x020
#define UART011_RXIS 0x010
#define UART011_DSRMIS 0x008
#define UART011_DCDMIS 0x004
#define UART011_CTSMIS 0x002
#define UART011_RIMIS 0x001
#define UART011_MODEM_IS 0x00f
#define UART011_RX_ERROR_IS 0x780

// DMA control.
#define UART011_DMAONERR 0x04
#define UART011_TXDMAE 0x02
#define UART011_RXDMAE 0x01

// FIFO trigger levels: transmit in bits 0-2, receive in bits 3-5.
#define UART011_IFLS_RX1_8 (0 << 3)
#define UART011_IFLS_RX2_8 (1 << 3)
#define UART011_IFLS_RX4_8 (2 << 3)
#define UART011_IFLS_RX6_8 (3 << 3)
#define UART011_IFLS_RX7_8 (4 << 3)
#define UART011_IFLS_RX_HALF (5 << 3)
#define UART011_IFLS_TX1_8 0
#define UART011_IFLS_TX2_8 1
#define UART011_IFLS_TX4_8 2
#define UART011_IFLS_TX6_8 3
#define UART011_IFLS_TX7_8 4
#define UART011_IFLS_TX_HALF 5

// A dummy receive bit ORed into every character read; the ignore mask gains
// it when reception is off, so every character is dropped.
#define UART_DUMMY_DR_RX 0x10000

// Settings decisions of the PL011, kept free of hardware so they can be
// checked apart.
// The divisor in 64ths (IBRD = quot >> 6, FBRD = quot & 0x3f).
unsigned int pl011_quot(unsigned int uartclk, unsigned int baud);
// The divisor lowered for an 8x-oversampling variant at 3 Mbaud and above.
unsigned int pl011_ovs_adjust_quot(unsigned int baud, unsigned int quot);
// Line-control value of the control flags.
unsigned int pl011_lcrh(unsigned int cflag, unsigned int fifosize);
// Data-register bits reported, and bits whose characters are dropped.
void pl011_status_masks(unsigned int iflag, unsigned int cflag, unsigned int *read_mask,
                        unsigned int *ignore_mask);
// The rate that programmed divisors give (0 for none).
unsigned int pl011_baud_from_divisors(unsigned int uartclk, unsigned int ibrd, unsigned int fbrd);

struct dma_chan;

// Board data of a PL011 port (optional): how its DMA channels are found
// when the firmware description names none, and the receive poll settings.
struct amba_pl011_data {
    bool (*dma_filter)(dma_chan *chan, void *filter_param);
    void *dma_rx_param;
    void *dma_tx_param;
    bool dma_rx_poll_enable;
    unsigned int dma_rx_poll_rate;    // ms; 0: from the line rate
    unsigned int dma_rx_poll_timeout; // ms; 0: 3000
};
