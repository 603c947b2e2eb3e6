# Compile-fail tests: each tests/compile_fail/NAME.cpp is compiled with the
# kernel's own flags and include paths and must be refused with the error its
# first line names (or, for a control snippet, must compile). The flags come
# from the same lists as the kernel's objects, so a warning made an error
# there is checked here too.
file(GLOB COMPILE_FAIL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/compile_fail/*.cpp)
string(TOUPPER "${CMAKE_BUILD_TYPE}" compile_fail_config)
separate_arguments(compile_fail_build_flags UNIX_COMMAND
                   "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${compile_fail_config}}")
set(compile_fail_flags ${compile_fail_build_flags} ${KERNEL_COMMON_FLAGS} ${KERNEL_CXX_FLAGS})
foreach(dir ${KERNEL_INCLUDES} ${CMAKE_BINARY_DIR}/generated)
  list(APPEND compile_fail_flags -I${dir})
endforeach()
foreach(dir ${KERNEL_DEP_INCLUDES})
  list(APPEND compile_fail_flags -isystem ${dir})
endforeach()
foreach(src ${COMPILE_FAIL_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_test(NAME compile_fail_${name}
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/compile_fail/check.py
                   ${CMAKE_CXX_COMPILER} ${src} ${compile_fail_flags})
endforeach()
