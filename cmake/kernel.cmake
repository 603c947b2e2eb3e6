# The kernel image: freestanding C++20 for AArch64, linked as a position-
# independent executable so that the image can relocate itself (KASLR).

set(KERNEL_TRIPLE aarch64-none-elf)
set(KERNEL_INCLUDES
    ${CMAKE_SOURCE_DIR}/arch/arm64/include
    ${CMAKE_SOURCE_DIR}/include
    ${CMAKE_SOURCE_DIR}/include/uapi)
# Headers of the called libraries (libfdt, zlib, ...) and the small freestanding
# C header layer they expect; only files that call a dependency include them.
set(KERNEL_DEP_INCLUDES
    ${CMAKE_SOURCE_DIR}/lib/deps/include
    ${VMOVREL_DEPS}/usr/include)

set(KERNEL_COMMON_FLAGS
    --target=${KERNEL_TRIPLE} -ffreestanding -nostdlibinc
    -mgeneral-regs-only -mno-outline-atomics -mbranch-protection=none
    -fpie -fvisibility=hidden -fdirect-access-external-data -fno-plt -fno-common
    -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections
    -fstack-protector-strong -fno-builtin-printf
    -D__KERNEL__ -D__OVREL__)
set(KERNEL_CXX_FLAGS
    -std=c++20 -fno-exceptions -fno-rtti -nostdinc++ -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-sized-deallocation -fno-aligned-new
    -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    -Wno-c99-designator -Wno-gnu-designator -Werror=return-type
    -Werror=implicit-fallthrough -Wimplicit-fallthrough
    -Werror=noderef -Werror=unused-result
    # locks are checked: see include/ovrel/thread_safety.h
    -Wthread-safety -Werror=thread-safety)

function(vmovrel_kernel_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PRIVATE ${KERNEL_INCLUDES})
  target_include_directories(${name} SYSTEM PRIVATE ${KERNEL_DEP_INCLUDES})
  target_compile_options(${name} PRIVATE ${KERNEL_COMMON_FLAGS}
      $<$<COMPILE_LANGUAGE:CXX>:${KERNEL_CXX_FLAGS}>
      $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
endfunction()

vmovrel_kernel_objects(kernel_objs ${KERNEL_SOURCES})
# Code that runs with the MMU off must never make unaligned accesses; the
# string routines are called from there too.
file(GLOB PI_SOURCES ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/pi/*.cpp)
set_source_files_properties(${PI_SOURCES} ${CMAKE_SOURCE_DIR}/lib/string.cpp
    TARGET_DIRECTORY kernel_objs PROPERTIES COMPILE_OPTIONS "-mstrict-align;-fno-builtin;-fno-stack-protector")
vmovrel_kernel_objects(ktest_objs ${KTEST_SOURCES})
# the user programs the in-kernel tests run
include(${CMAKE_SOURCE_DIR}/tests/kernel/user/user.cmake)
# the program files the ELF loader's in-kernel tests load
include(${CMAKE_SOURCE_DIR}/tests/kernel/elf/elf_files.cmake)

# Generated offsets of records that assembly code uses.
set(ASM_OFFSETS_SRC ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/asm-offsets.cc)
set(ASM_OFFSETS_H ${CMAKE_BINARY_DIR}/generated/asm/asm-offsets.h)
add_custom_command(OUTPUT ${ASM_OFFSETS_H}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/asm
  COMMAND ${CMAKE_CXX_COMPILER} --target=${KERNEL_TRIPLE} -std=c++20 -ffreestanding -nostdlibinc
          -nostdinc++ -fno-exceptions -fno-rtti -mgeneral-regs-only -D__KERNEL__
          -I${CMAKE_SOURCE_DIR}/arch/arm64/include -I${CMAKE_SOURCE_DIR}/include
          -I${CMAKE_SOURCE_DIR}/include/uapi -S -o ${CMAKE_BINARY_DIR}/generated/asm-offsets.s
          -MD -MT ${ASM_OFFSETS_H} -MF ${CMAKE_BINARY_DIR}/generated/asm-offsets.d
          ${ASM_OFFSETS_SRC}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_BINARY_DIR}/generated/asm-offsets.s -DOUT=${ASM_OFFSETS_H}
          -P ${CMAKE_SOURCE_DIR}/cmake/asm-offsets.cmake
  DEPENDS ${ASM_OFFSETS_SRC} ${CMAKE_SOURCE_DIR}/cmake/asm-offsets.cmake
  # the records come from headers: regenerate when any of them changes
  DEPFILE ${CMAKE_BINARY_DIR}/generated/asm-offsets.d
  COMMENT "Generating asm-offsets.h")
add_custom_target(asm_offsets DEPENDS ${ASM_OFFSETS_H})
add_dependencies(kernel_objs asm_offsets)
target_include_directories(kernel_objs PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_include_directories(ktest_objs PRIVATE ${CMAKE_BINARY_DIR}/generated)

# Version string of the banner.
string(TIMESTAMP VMOVREL_BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE cc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" cc_version "${cc_version}")
set(VMOVREL_RELEASE "0.1.0")
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${CMAKE_BINARY_DIR}/generated/generated/version.h)
# the vDSO image the kernel carries
include(${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vdso/vdso.cmake)

set(KERNEL_LDS ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vmovrel.lds)
set(KERNEL_DEP_LIBS
    ${VMOVREL_DEPS}/usr/lib/aarch64-linux-gnu/libfdt.a
    ${VMOVREL_DEPS}/usr/lib/aarch64-linux-gnu/libz.a
    ${VMOVREL_DEPS}/usr/lib/aarch64-linux-gnu/liblzma.a
    ${VMOVREL_DEPS}/usr/lib/aarch64-linux-gnu/libzstd.a
    ${VMOVREL_DEPS}/usr/lib/aarch64-linux-gnu/liblz4.a)

# Empty symbol tables for the first link pass.
set(KALLSYMS_EMPTY ${CMAKE_BINARY_DIR}/generated/kallsyms0.S)
add_custom_command(OUTPUT ${KALLSYMS_EMPTY}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/kallsyms.py --empty -o ${KALLSYMS_EMPTY}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/kallsyms.py
  COMMENT "Generating empty symbol tables")

function(vmovrel_link_options target dir elf)
  set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${elf} SUFFIX "" LINKER_LANGUAGE CXX
      RUNTIME_OUTPUT_DIRECTORY ${dir} LINK_DEPENDS ${KERNEL_LDS})
  target_compile_options(${target} PRIVATE --target=${KERNEL_TRIPLE})
  target_link_options(${target} PRIVATE --target=${KERNEL_TRIPLE} -nostdlib -fuse-ld=lld
      -Wl,-T,${KERNEL_LDS} -Wl,-pie -Wl,--no-dynamic-linker -Wl,-z,notext -Wl,-z,norelro
      -Wl,--build-id=sha1 -Wl,-z,max-page-size=4096 -Wl,--gc-sections
      -Wl,--pack-dyn-relocs=none -Wl,--no-undefined -Wl,-Map,${dir}/${elf}.map)
  target_link_libraries(${target} PRIVATE -Wl,--start-group ${KERNEL_DEP_LIBS} -Wl,--end-group)
endfunction()

# Links one image from the given object libraries in two passes: the first
# with empty symbol tables, the second with the tables generated from the
# first (they sit after all text, so no text symbol moves). Writes
# DIR/vmovrel.elf and the finished image DIR/vmovrel (header sizes and PE
# checksum patched).
function(vmovrel_image target dir)
  add_executable(${target}_pass1 ${ARGN} ${KALLSYMS_EMPTY})
  vmovrel_link_options(${target}_pass1 ${dir} vmovrel.pass1.elf)
  set(tables ${dir}/kallsyms.S)
  add_custom_command(OUTPUT ${tables}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/kallsyms.py ${dir}/vmovrel.pass1.elf -o ${tables}
    DEPENDS ${target}_pass1 ${CMAKE_SOURCE_DIR}/tools/kallsyms.py
    COMMENT "Generating the symbol tables of ${dir}/vmovrel")
  add_executable(${target} ${ARGN} ${tables})
  vmovrel_link_options(${target} ${dir} vmovrel.elf)
  add_custom_command(TARGET ${target} POST_BUILD
      COMMAND llvm-objcopy -O binary ${dir}/vmovrel.elf ${dir}/vmovrel
      COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/pe_finish.py ${dir}/vmovrel ${dir}/vmovrel.elf
      COMMENT "Finishing image ${dir}/vmovrel")
endfunction()

vmovrel_image(vmovrel ${CMAKE_BINARY_DIR} $<TARGET_OBJECTS:kernel_objs>)
# Which stand-ins (kernel/standins/NAME.cpp, weak) the image still links,
# from the link map: build/standins.txt and a one-line summary.
add_custom_command(TARGET vmovrel POST_BUILD
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/standins.py ${CMAKE_BINARY_DIR}/vmovrel.elf.map
            -o ${CMAKE_BINARY_DIR}/standins.txt
    COMMENT "Listing the linked stand-ins")
# The test image carries the in-kernel test cases; the shipped image never does.
vmovrel_image(vmovrel_ktest ${CMAKE_BINARY_DIR}/ktest $<TARGET_OBJECTS:kernel_objs>
              $<TARGET_OBJECTS:ktest_objs>)
