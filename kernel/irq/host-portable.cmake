# Portable files of the interrupt core (program host_kernel): descriptors,
# chip configuration and flow handlers, requests, domains and their helpers,
# run on the host over a fake chip and domain.
set(PORTABLE irqdesc.cpp chip.cpp handle.cpp manage.cpp irqdomain.cpp spurious.cpp resend.cpp pm.cpp affinity.cpp proc.cpp devres.cpp thread.cpp generic-chip.cpp ipi.cpp affinity_spread.cpp cpuhotplug.cpp)
