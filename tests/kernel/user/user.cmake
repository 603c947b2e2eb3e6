# The user programs of the in-kernel tests: freestanding AArch64 C, no C
# library and none of the kernel's headers (tests/kernel/user/uprog.h has
# their own constants), linked at the harness's fixed address, turned into
# flat images and embedded in the test image, with a table of them by name
# (ktest_uprogs, see tests/kernel/ktest_user.h).

file(GLOB KTEST_UPROG_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/user/*.c)
set(uprog_dir ${CMAKE_BINARY_DIR}/ktest_uprogs)
set(uprog_ld ${CMAKE_SOURCE_DIR}/tests/kernel/user/user.ld)
set(uprog_header ${CMAKE_SOURCE_DIR}/tests/kernel/user/uprog.h)
set(uprog_bins)
set(uprog_asm "// Generated: the embedded user test programs.\n")
string(APPEND uprog_asm "    .section .rodata.ktest_uprogs, \"a\"\n")
set(uprog_table "    .section .data.rel.ro.ktest_uprogs, \"aw\"\n    .balign 8\n    .globl ktest_uprogs\nktest_uprogs:\n")
foreach(src ${KTEST_UPROG_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  set(obj ${uprog_dir}/${name}.o)
  set(elf ${uprog_dir}/${name}.elf)
  set(bin ${uprog_dir}/${name}.bin)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${uprog_dir}
    COMMAND ${CMAKE_C_COMPILER} --target=aarch64-linux-gnu -ffreestanding -nostdlib -fno-pic
            -fno-stack-protector -fno-asynchronous-unwind-tables -static -O2 -Wall -Werror
            -c ${src} -o ${obj}
    COMMAND ld.lld -static -nostdlib -T ${uprog_ld} -o ${elf} ${obj}
    COMMAND llvm-objcopy -O binary ${elf} ${bin}
    DEPENDS ${src} ${uprog_ld} ${uprog_header}
    COMMENT "Kernel-test user program ${name}")
  list(APPEND uprog_bins ${bin})
  string(APPEND uprog_asm "    .balign 16\nktest_uprog_${name}:\n    .incbin \"${bin}\"\nktest_uprog_${name}_end:\n")
  string(APPEND uprog_asm "ktest_uprog_${name}_name:\n    .asciz \"${name}\"\n")
  string(APPEND uprog_table "    .quad ktest_uprog_${name}_name, ktest_uprog_${name}, ktest_uprog_${name}_end - ktest_uprog_${name}\n")
  # the programs of the exec tests are also carried as static ELF files
  # ("<name>.elf") linked the usual way (each segment on pages of its own),
  # for the ELF loader
  if(name MATCHES "^exec_")
    set(exe ${uprog_dir}/${name}.exe)
    add_custom_command(OUTPUT ${exe}
      COMMAND ld.lld -static -nostdlib -e _start -o ${exe} ${obj}
      DEPENDS ${bin}
      COMMENT "Kernel-test user program ${name} as a static ELF file")
    list(APPEND uprog_bins ${exe})
    string(APPEND uprog_asm "    .balign 16\nktest_uprog_${name}_elf:\n    .incbin \"${exe}\"\nktest_uprog_${name}_elf_end:\n")
    string(APPEND uprog_asm "ktest_uprog_${name}_elf_name:\n    .asciz \"${name}.elf\"\n")
    string(APPEND uprog_table "    .quad ktest_uprog_${name}_elf_name, ktest_uprog_${name}_elf, ktest_uprog_${name}_elf_end - ktest_uprog_${name}_elf\n")
  endif()
endforeach()
string(APPEND uprog_table "    .quad 0, 0, 0\n")
set(uprog_s ${uprog_dir}/ktest_uprogs.S)
file(CONFIGURE OUTPUT ${uprog_s} CONTENT "${uprog_asm}${uprog_table}")
add_custom_target(ktest_uprogs DEPENDS ${uprog_bins})
target_sources(ktest_objs PRIVATE ${uprog_s})
set_source_files_properties(${uprog_s} TARGET_DIRECTORY ktest_objs PROPERTIES OBJECT_DEPENDS "${uprog_bins}")
add_dependencies(ktest_objs ktest_uprogs)
