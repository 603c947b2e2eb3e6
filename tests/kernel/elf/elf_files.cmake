# Files for the ELF loader's in-kernel tests, made by the real tools: a
# freestanding probe linked as a fixed-address program, as static
# position-independent ones (64 KiB and 4 KiB segment alignment) and with a
# program interpreter that is not ELF (longer and shorter than an ELF header); a dynamically linked C-library
# program with its interpreter; malformed copies (mkbroken.py). They are
# embedded in the test image with a table of (path, start, end) entries,
# `ktest_elf_files`; the test writes them into the root file system.

set(elf_dir ${CMAKE_BINARY_DIR}/ktest_elf)
set(elf_src ${CMAKE_SOURCE_DIR}/tests/kernel/elf)
set(elf_cflags --target=aarch64-linux-gnu -ffreestanding -nostdlib -fno-stack-protector
    -fno-asynchronous-unwind-tables -O2 -Wall -Werror)
set(elf_musl_lib ${VMOVREL_DEPS}/usr/lib/aarch64-linux-musl)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-resource-dir OUTPUT_VARIABLE elf_clang_resource_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE)

add_custom_command(OUTPUT ${elf_dir}/static ${elf_dir}/spie ${elf_dir}/spie4k ${elf_dir}/badinterp
                   ${elf_dir}/shortinterp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${elf_dir}
  COMMAND ${CMAKE_C_COMPILER} ${elf_cflags} -fno-pic -c ${elf_src}/elf_probe.c -o ${elf_dir}/probe.o
  COMMAND ld.lld -static -e _start --image-base=0x400000 -o ${elf_dir}/static ${elf_dir}/probe.o
  COMMAND ${CMAKE_C_COMPILER} ${elf_cflags} -fPIE -DPROBE_PIE -c ${elf_src}/elf_probe.c -o ${elf_dir}/probe_pie.o
  COMMAND ld.lld -static -pie --no-dynamic-linker -e _start -o ${elf_dir}/spie ${elf_dir}/probe_pie.o
  COMMAND ld.lld -static -pie --no-dynamic-linker -z max-page-size=4096 -e _start -o ${elf_dir}/spie4k
          ${elf_dir}/probe_pie.o
  COMMAND ld.lld -pie --dynamic-linker=/elf/notelf -e _start -o ${elf_dir}/badinterp ${elf_dir}/probe_pie.o
  COMMAND ld.lld -pie --dynamic-linker=/elf/short -e _start -o ${elf_dir}/shortinterp ${elf_dir}/probe_pie.o
  DEPENDS ${elf_src}/elf_probe.c
  COMMENT "ELF loader test programs")

add_custom_command(OUTPUT ${elf_dir}/dyn
  COMMAND ${CMAKE_COMMAND} -E make_directory ${elf_dir}
  COMMAND ${CMAKE_C_COMPILER} --target=aarch64-linux-musl -nostdinc -isystem ${elf_clang_resource_dir}/include
          -isystem ${VMOVREL_DEPS}/usr/include/aarch64-linux-musl -fPIE -O2 -Wall -Werror
          -c ${elf_src}/elf_dyn.c -o ${elf_dir}/dyn.o
  COMMAND ld.lld -pie --dynamic-linker /lib/ld-musl-aarch64.so.1 -o ${elf_dir}/dyn ${elf_musl_lib}/Scrt1.o
          ${elf_musl_lib}/crti.o ${elf_dir}/dyn.o -L${VMOVREL_DEPS}/lib/aarch64-linux-musl -l:libc.so
          ${VMOVREL_DEPS}/usr/lib/gcc/aarch64-linux-gnu/12/libgcc.a ${elf_musl_lib}/crtn.o
  DEPENDS ${elf_src}/elf_dyn.c
  COMMENT "ELF loader test program with an interpreter")

set(elf_broken)
foreach(pair trunc:static phnum:static phoff:static noterm:badinterp)
  string(REPLACE ":" ";" parts ${pair})
  list(GET parts 0 kind)
  list(GET parts 1 from)
  add_custom_command(OUTPUT ${elf_dir}/${kind}
    COMMAND python3 ${elf_src}/mkbroken.py ${kind} ${elf_dir}/${from} ${elf_dir}/${kind}
    DEPENDS ${elf_dir}/${from} ${elf_src}/mkbroken.py
    COMMENT "Malformed ELF file ${kind}")
  list(APPEND elf_broken ${elf_dir}/${kind})
endforeach()

# (path in the test's file system, file)
set(elf_files
  /elf/static ${elf_dir}/static
  /elf/spie ${elf_dir}/spie
  /elf/spie4k ${elf_dir}/spie4k
  /elf/badinterp ${elf_dir}/badinterp
  /elf/notelf ${elf_src}/notelf.txt
  /elf/shortinterp ${elf_dir}/shortinterp
  /elf/short ${elf_src}/short.txt
  /elf/dyn ${elf_dir}/dyn
  /lib/ld-musl-aarch64.so.1 ${VMOVREL_DEPS}/lib/aarch64-linux-musl/libc.so
  /elf/trunc ${elf_dir}/trunc
  /elf/phnum ${elf_dir}/phnum
  /elf/phoff ${elf_dir}/phoff
  /elf/noterm ${elf_dir}/noterm)
set(elf_asm "// Generated: the ELF loader's test files.\n    .section .rodata.ktest_elf, \"a\"\n")
set(elf_table "    .section .data.rel.ro.ktest_elf, \"aw\"\n    .balign 8\n    .globl ktest_elf_files\nktest_elf_files:\n")
set(elf_deps)
set(i 0)
list(LENGTH elf_files n)
while(i LESS n)
  list(GET elf_files ${i} path)
  math(EXPR j "${i} + 1")
  list(GET elf_files ${j} file)
  list(APPEND elf_deps ${file})
  string(APPEND elf_asm "    .balign 16\nktest_elf_${i}:\n    .incbin \"${file}\"\nktest_elf_${i}_end:\n")
  string(APPEND elf_asm "ktest_elf_${i}_name:\n    .asciz \"${path}\"\n")
  string(APPEND elf_table "    .quad ktest_elf_${i}_name, ktest_elf_${i}, ktest_elf_${i}_end\n")
  math(EXPR i "${i} + 2")
endwhile()
string(APPEND elf_table "    .quad 0, 0, 0\n")
set(elf_s ${elf_dir}/ktest_elf_files.S)
file(CONFIGURE OUTPUT ${elf_s} CONTENT "${elf_asm}${elf_table}")
add_custom_target(ktest_elf_files DEPENDS ${elf_deps})
target_sources(ktest_objs PRIVATE ${elf_s})
set_source_files_properties(${elf_s} TARGET_DIRECTORY ktest_objs PROPERTIES OBJECT_DEPENDS "${elf_deps}")
add_dependencies(ktest_objs ktest_elf_files)
