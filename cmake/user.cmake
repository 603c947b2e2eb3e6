# User-space test programs: C, static, musl, AArch64. They use musl's own
# headers, never the kernel's ABI tree, so a layout fault in the kernel shows
# up as a failing test.

set(MUSL_ROOT ${VMOVREL_DEPS}/usr/lib/aarch64-linux-musl)
set(MUSL_INCLUDE ${VMOVREL_DEPS}/usr/include/aarch64-linux-musl)
set(USER_LIBGCC ${VMOVREL_DEPS}/usr/lib/gcc/aarch64-linux-gnu/12/libgcc.a)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-resource-dir OUTPUT_VARIABLE clang_resource_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE)

file(GLOB USER_PROGRAMS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/*.c)
set(USER_BINARIES)
set(USER_TEST_BINARIES)
foreach(src ${USER_PROGRAMS})
  get_filename_component(name ${src} NAME_WE)
  set(obj ${CMAKE_BINARY_DIR}/user/${name}.o)
  set(bin ${CMAKE_BINARY_DIR}/user/${name})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/user
    COMMAND ${CMAKE_C_COMPILER} --target=aarch64-linux-musl -nostdinc
            -isystem ${clang_resource_dir}/include -isystem ${MUSL_INCLUDE}
            -O2 -Wall -c ${src} -o ${obj}
    COMMAND ld.lld -static -o ${bin} ${MUSL_ROOT}/crt1.o ${MUSL_ROOT}/crti.o ${obj}
            ${MUSL_ROOT}/libc.a ${USER_LIBGCC} ${MUSL_ROOT}/crtn.o
    DEPENDS ${src}
    COMMENT "User program ${name}")
  list(APPEND USER_BINARIES ${bin})
  if(NOT name STREQUAL "runner")
    list(APPEND USER_TEST_BINARIES ${bin})
  endif()
endforeach()

# One initial RAM file system for a boot: /init is the runner, which runs
# every other program, found in /tests.
set(USER_ARCHIVE ${CMAKE_BINARY_DIR}/user/tests.cpio)
set(USER_ROOT ${CMAKE_BINARY_DIR}/user/root)
add_custom_command(OUTPUT ${USER_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${USER_ROOT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${USER_ROOT}/tests
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/user/runner ${USER_ROOT}/init
  COMMAND ${CMAKE_COMMAND} -E copy ${USER_TEST_BINARIES} ${USER_ROOT}/tests/
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/user_archive.sh ${USER_ROOT} ${USER_ARCHIVE}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/user
  DEPENDS ${USER_BINARIES}
  COMMENT "User-program archive tests.cpio")
add_custom_target(user_programs ALL DEPENDS ${USER_BINARIES} ${USER_ARCHIVE})
