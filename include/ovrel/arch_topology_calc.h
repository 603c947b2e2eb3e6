#pragma once
// Capacity and thermal-pressure arithmetic of the CPU topology.

// Capacity of a CPU of raw capacity `raw` and frequency factor `factor`
// when the largest raw x factor product of the system is `scale`.
unsigned long topology_scaled_capacity(unsigned long raw, unsigned long factor, unsigned long scale);
// Capacity lost by a CPU of `capacity` and frequency factor `factor` (MHz)
// capped at `capped_mhz`.
unsigned long topology_pressure(unsigned long capacity, unsigned long factor, unsigned long capped_mhz);
