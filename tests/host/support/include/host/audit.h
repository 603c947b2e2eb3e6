#pragma once
// Host audit context (see host_audit.cpp): switch auditing of the "current
// system call" on or off; end it, dropping the names it holds.
void host_audit_set(bool on);
void host_audit_end_syscall();
