# Which files belong to which build. Directories are globbed so that adding a
# file needs no edit here; CONFIGURE_DEPENDS re-globs on each build.

set(KERNEL_SOURCE_DIRS arch/arm64 init kernel mm lib drivers fs ipc security
    crypto block net virt certs)

set(KERNEL_SOURCES)
foreach(dir ${KERNEL_SOURCE_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.S)
  list(APPEND KERNEL_SOURCES ${found})
endforeach()
# user-space code the kernel carries as built images (the vDSO), not as objects
list(FILTER KERNEL_SOURCES EXCLUDE REGEX "/arch/arm64/kernel/vdso/")

# Portable code: everything under lib/, plus the files listed in the
# host-portable.cmake of any directory. It is compiled for the host as well,
# against the host service layer of tests/host/support, and unit-tested there.
file(GLOB_RECURSE PORTABLE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/*.cpp)
file(GLOB_RECURSE portable_lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/host-portable.cmake
     ${CMAKE_SOURCE_DIR}/*/*/host-portable.cmake ${CMAKE_SOURCE_DIR}/*/*/*/host-portable.cmake
     ${CMAKE_SOURCE_DIR}/*/*/*/*/host-portable.cmake)
set(HOST_EXCLUDED_SOURCES)
foreach(list_file ${portable_lists})
  # each list sets PORTABLE (files to add) and HOST_EXCLUDED (lib files that
  # only make sense in the kernel), relative to its own directory
  set(PORTABLE)
  set(HOST_EXCLUDED)
  get_filename_component(list_dir ${list_file} DIRECTORY)
  include(${list_file})
  foreach(f ${PORTABLE})
    if(NOT EXISTS ${list_dir}/${f})
      message(WARNING "${list_file} lists ${f}, which does not exist")
      continue()
    endif()
    list(APPEND PORTABLE_SOURCES ${list_dir}/${f})
  endforeach()
  foreach(f ${HOST_EXCLUDED})
    list(APPEND HOST_EXCLUDED_SOURCES ${list_dir}/${f})
  endforeach()
endforeach()
if(HOST_EXCLUDED_SOURCES)
  list(REMOVE_ITEM PORTABLE_SOURCES ${HOST_EXCLUDED_SOURCES})
endif()

# In-kernel test cases: linked only into the test image.
file(GLOB_RECURSE KTEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/*.cpp)
