# Portable files of the kernel's UEFI code: the memory map, the configuration
# tables and the TPM logs (program host_drivers).
set(PORTABLE efi.cpp memmap.cpp tpm.cpp)
