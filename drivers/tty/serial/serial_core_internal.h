#pragma once
// Calls shared between the files of the serial core.
#include <ovrel/serial_core.h>

struct seq_file;

// A counted reference to the line's port (null once it is being removed).
uart_port *uart_port_ref(uart_state *state);
void uart_port_deref(uart_port *uport);
int uart_startup(tty_struct *tty, uart_state *state, bool init_hw);
void uart_shutdown(tty_struct *tty, uart_state *state);
void uart_change_pm(uart_state *state, int pm_state);
// Applies the tty's settings to the port again (the line is started).
void uart_change_line_settings(tty_struct *tty, uart_state *state, const ktermios *old);

// The user-visible configuration (serial_core_config.cpp).
int uart_get_info_user(tty_struct *tty, serial_struct *ss);
int uart_set_info_user(tty_struct *tty, serial_struct *ss);
int uart_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg);
int uart_proc_show(seq_file *m, void *v);
// Applies the stored RS-485 settings at attach and resume; an error clears them.
int uart_rs485_config(uart_port *port);
// The attributes of every line's tty device.
extern const attribute_group uart_tty_dev_attr_group;
