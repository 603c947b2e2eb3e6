# The 64-bit vDSO: a small AArch64 shared object built from
# arch/arm64/kernel/vdso with the user-space target, stripped, and carried
# inside the kernel image on pages of its own (vdso_start .. vdso_end).

set(vdso_src ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vdso)
set(vdso_dir ${CMAKE_BINARY_DIR}/vdso)
string(REGEX MATCHALL "[0-9]+" vdso_version_parts "${VMOVREL_RELEASE}")
list(GET vdso_version_parts 0 vdso_v0)
list(GET vdso_version_parts 1 vdso_v1)
list(GET vdso_version_parts 2 vdso_v2)
math(EXPR vdso_version_code "(${vdso_v0} << 16) + (${vdso_v1} << 8) + ${vdso_v2}")
set(vdso_cflags --target=aarch64-linux-gnu -ffreestanding -nostdlib -fPIC -O2 -fno-stack-protector
    -fno-asynchronous-unwind-tables -fvisibility=hidden -mgeneral-regs-only -Wall -Werror)
add_custom_command(OUTPUT ${vdso_dir}/vdso.so
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vdso_dir}
  COMMAND ${CMAKE_C_COMPILER} ${vdso_cflags} -c ${vdso_src}/vgettimeofday.c -o ${vdso_dir}/vgettimeofday.o
  COMMAND ${CMAKE_C_COMPILER} --target=aarch64-linux-gnu -DVDSO_VERSION_CODE=${vdso_version_code}
          -c ${vdso_src}/sigreturn.S -o ${vdso_dir}/sigreturn.o
  COMMAND ld.lld -shared -nostdlib -soname=ovrel-vdso.so.1 --hash-style=sysv --build-id=sha1
          -Bsymbolic -z max-page-size=4096 -z noexecstack -T ${vdso_src}/vdso.lds
          ${vdso_dir}/vgettimeofday.o ${vdso_dir}/sigreturn.o -o ${vdso_dir}/vdso.so.dbg
  COMMAND llvm-objcopy -S ${vdso_dir}/vdso.so.dbg ${vdso_dir}/vdso.so
  DEPENDS ${vdso_src}/vgettimeofday.c ${vdso_src}/sigreturn.S ${vdso_src}/vdso.lds
  COMMENT "vDSO image")
add_custom_target(vdso_image DEPENDS ${vdso_dir}/vdso.so)
set(vdso_wrap ${vdso_dir}/vdso-wrap.S)
file(CONFIGURE OUTPUT ${vdso_wrap} CONTENT "// Generated: the vDSO image on pages of its own.
    .section .rodata.vdso, \"a\"
    .balign 4096
    .globl vdso_start, vdso_end
vdso_start:
    .incbin \"${vdso_dir}/vdso.so\"
    .balign 4096
vdso_end:
")
target_sources(kernel_objs PRIVATE ${vdso_wrap})
set_source_files_properties(${vdso_wrap} TARGET_DIRECTORY kernel_objs PROPERTIES OBJECT_DEPENDS ${vdso_dir}/vdso.so)
add_dependencies(kernel_objs vdso_image)
