#pragma once
// Controls of the host clock stand-in.
// Freezes local_clock() at ns (a negative value lets it run again).
void host_clock_set(long long ns);
