#pragma once
// Calls shared between the files of the serial core.
#include <ovrel/serial_core.h>

// A counted reference to the line's port (null once it is being removed).
uart_port *uart_port_ref(uart_state *state);
void uart_port_deref(uart_port *uport);
int uart_startup(tty_struct *tty, uart_state *state, bool init_hw);
void uart_shutdown(tty_struct *tty, uart_state *state);
void uart_change_pm(uart_state *state, int pm_state);
