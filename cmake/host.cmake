# Host build of the portable code and its GoogleTest unit tests, with address
# and undefined-behaviour sanitizers. The kernel services that portable code
# needs (allocation, locks, RCU, per-CPU data, the log) come from the host
# service layer in tests/host/support, which uses the same names.

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(HOST_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
# Paired 16-byte compare-and-exchange (the slab allocator's lockless paths)
# inline on x86-64 hosts instead of calling a helper library.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND HOST_SANITIZE -mcx16)
  set(HOST_ARCH_FLAGS -mcx16)
endif()
set(HOST_PRELUDE ${CMAKE_SOURCE_DIR}/tests/host/support/include/host_prelude.h)
set(HOST_INCLUDES
    ${CMAKE_SOURCE_DIR}/tests/host/support/include
    ${CMAKE_SOURCE_DIR}/arch/arm64/include
    ${CMAKE_SOURCE_DIR}/include
    ${CMAKE_SOURCE_DIR}/include/uapi)

file(GLOB_RECURSE HOST_SUPPORT_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/host/support/*.cpp)

add_library(host_portable STATIC ${PORTABLE_SOURCES} ${HOST_SUPPORT_SOURCES})
target_include_directories(host_portable PUBLIC ${HOST_INCLUDES})
target_compile_features(host_portable PUBLIC cxx_std_20)
target_compile_options(host_portable PUBLIC ${HOST_SANITIZE} -DVMOVREL_HOST=1 -g -O1
    -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    -Wno-c99-designator -fno-builtin-printf -Werror=noderef -Werror=unused-result)
target_link_options(host_portable PUBLIC ${HOST_SANITIZE})
# The prelude (host C and C++ library headers, GoogleTest, then the renames)
# is precompiled once per target instead of parsed in every file.
target_precompile_headers(host_portable PRIVATE ${HOST_PRELUDE})
target_link_libraries(host_portable PUBLIC Threads::Threads)
# libraries the host service layer itself needs (a real RCU, ...) are listed
# in tests/host/support/libs.cmake as HOST_SUPPORT_LIBS
set(HOST_SUPPORT_LIBS)
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/host/support/libs.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/host/support/libs.cmake)
endif()
target_link_libraries(host_portable PUBLIC ${HOST_SUPPORT_LIBS})

# Host test programs. A test file mirrors the path of the source it tests:
# tests/host/<dir>/test_<file>.cpp for <dir>/<file>.cpp, fixtures beside their
# tests. The files under one top folder build as one program, host_<top>
# (tests/host/lib/... -> host_lib), except the groups that a folder's
# programs.cmake names with host_test_group(NAME FILES...): each builds as
# host_NAME of its own (tests that compile a subsystem in with a fixture whose
# names would clash with the shared host library or with another group).
# Extra libraries (oracles such as liblzo2) are listed in a folder's libs.cmake
# as HOST_TEST_LIBS and linked into every program with a file of that folder.
#
# ctest runs each program once, as one entry: start-up and the leak check at
# exit are paid once per program rather than once per case, and GoogleTest's
# output names every failing case. Run single cases with the program itself
# (build/host_lib --gtest_filter='Sort.*').
file(GLOB_RECURSE host_test_all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*.cpp)
list(FILTER host_test_all EXCLUDE REGEX "/tests/host/support/")
set(HOST_TEST_GROUPS)
function(host_test_group name)
  set(files)
  foreach(pattern ${ARGN})
    file(GLOB found ${CMAKE_CURRENT_LIST_DIR}/${pattern})
    if(NOT found)
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: ${pattern} matches no file")
    endif()
    foreach(f ${found})
      cmake_path(NORMAL_PATH f)
      list(APPEND files ${f})
    endforeach()
  endforeach()
  set(HOST_GROUP_${name} ${files} PARENT_SCOPE)
  set(HOST_TEST_GROUPS ${HOST_TEST_GROUPS} ${name} PARENT_SCOPE)
endfunction()
file(GLOB_RECURSE host_group_lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*/programs.cmake)
foreach(list_file ${host_group_lists})
  include(${list_file})
endforeach()
set(host_test_programs)
foreach(name ${HOST_TEST_GROUPS})
  set(HOST_PROGRAM_${name} ${HOST_GROUP_${name}})
  list(APPEND host_test_programs ${name})
  foreach(f ${HOST_GROUP_${name}})
    list(REMOVE_ITEM host_test_all ${f})
  endforeach()
endforeach()
foreach(f ${host_test_all})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests/host ${f})
  string(REGEX REPLACE "/.*" "" top ${rel})
  if(NOT rel MATCHES "/")
    message(FATAL_ERROR "tests/host/${rel}: host tests live in the folder of the source they test")
  endif()
  if(NOT DEFINED HOST_PROGRAM_${top})
    list(APPEND host_test_programs ${top})
  endif()
  list(APPEND HOST_PROGRAM_${top} ${f})
endforeach()
list(REMOVE_DUPLICATES host_test_programs)

foreach(name ${host_test_programs})
  set(sources ${HOST_PROGRAM_${name}})
  add_executable(host_${name} ${sources})
  target_precompile_headers(host_${name} PRIVATE ${HOST_PRELUDE})
  target_link_libraries(host_${name} PRIVATE host_portable GTest::gtest GTest::gtest_main)
  set(dirs)
  foreach(f ${sources})
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    if(EXISTS ${d}/libs.cmake)
      set(HOST_TEST_LIBS)
      include(${d}/libs.cmake)
      target_link_libraries(host_${name} PRIVATE ${HOST_TEST_LIBS})
    endif()
  endforeach()
  target_compile_definitions(host_${name} PRIVATE
      VMOVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VMOVREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME host_${name} COMMAND host_${name} --gtest_color=no)
  set_tests_properties(host_${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
endforeach()

# The build's stand-in list (tools/standins.py) over maps clang and lld write.
add_test(NAME tools_standins COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/host/tools/test_standins.py)

# Checks of the built image itself (header layout) need the image first.
add_test(NAME image_header COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/image/check_header.py
         ${CMAKE_BINARY_DIR}/vmovrel ${CMAKE_BINARY_DIR}/vmovrel.elf)

# Portable code built again for benchmarks (optimised, no sanitizers) and for
# fuzzers (coverage instrumentation). Only built when a benchmark or fuzzer is.
function(vmovrel_portable_variant name)
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${PORTABLE_SOURCES} ${HOST_SUPPORT_SOURCES})
  target_include_directories(${name} PUBLIC ${HOST_INCLUDES})
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_compile_options(${name} PUBLIC -DVMOVREL_HOST=1 ${HOST_ARCH_FLAGS}
      -Wno-c99-designator -fno-builtin-printf ${ARGN})
  target_precompile_headers(${name} PRIVATE ${HOST_PRELUDE})
  target_link_libraries(${name} PUBLIC Threads::Threads ${HOST_SUPPORT_LIBS})
endfunction()

# Benchmarks: tests/bench/NAME.cpp -> bench_NAME (Google Benchmark), built by
# "ninja benchmarks"; figures, never pass/fail.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/bench/*.cpp)
if(BENCH_SOURCES)
  find_package(benchmark REQUIRED)
  vmovrel_portable_variant(host_portable_bench -O2 -g -DNDEBUG)
  foreach(src ${BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} EXCLUDE_FROM_ALL ${src})
    target_precompile_headers(bench_${name} PRIVATE ${HOST_PRELUDE})
    target_link_libraries(bench_${name} PRIVATE host_portable_bench benchmark::benchmark)
    set(HOST_TEST_LIBS)
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/bench/${name}.libs.cmake)
      include(${CMAKE_SOURCE_DIR}/tests/bench/${name}.libs.cmake)
      target_link_libraries(bench_${name} PRIVATE ${HOST_TEST_LIBS})
    endif()
    list(APPEND BENCH_TARGETS bench_${name})
  endforeach()
  add_custom_target(benchmarks DEPENDS ${BENCH_TARGETS})
endif()

# Fuzzers: tests/fuzz/NAME.cpp -> fuzz_NAME (libFuzzer + ASan). The test
# command runs each briefly over its corpus tests/fuzz/corpus/NAME (if any).
file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
if(FUZZ_SOURCES)
  vmovrel_portable_variant(host_portable_fuzz -g -O1 -fsanitize=fuzzer-no-link,address,undefined
      -fno-sanitize-recover=undefined)
  foreach(src ${FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_${name} ${src})
    target_precompile_headers(fuzz_${name} PRIVATE ${HOST_PRELUDE})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${name} PRIVATE host_portable_fuzz)
    # oracles or called libraries a fuzzer needs: tests/fuzz/NAME.libs.cmake
    set(HOST_TEST_LIBS)
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}.libs.cmake)
      include(${CMAKE_SOURCE_DIR}/tests/fuzz/${name}.libs.cmake)
      target_link_libraries(fuzz_${name} PRIVATE ${HOST_TEST_LIBS})
    endif()
    set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
    add_test(NAME fuzz_${name}
             COMMAND ${CMAKE_SOURCE_DIR}/tools/run-fuzzer.sh $<TARGET_FILE:fuzz_${name}> ${corpus})
  endforeach()
endif()
