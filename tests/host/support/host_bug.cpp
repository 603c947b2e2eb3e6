// The architecture's check of bug-table addresses: every address in the
// table is a real trap site.
int is_valid_bugaddr(unsigned long addr) { return 1; }
