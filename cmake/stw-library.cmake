# SPDX-License-Identifier: LGPL-2.1-or-later
# Helpers for the two installed libraries.

# stw_export_map(target map): links the shared library with its version
# script, the one place that decides what it exports. Calls between its own
# functions then need no interposition, so the compiler may bind them
# directly.
function(stw_export_map target map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  # Every symbol resolved at link time, except where clang's sanitizers
  # leave their runtime to the executable (the fuzz tree).
  if(NOT STW_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
endfunction()

# stw_public_headers(dir headers...): the installed headers of one library,
# as they are installed below include/dir/. They are copied into
# ${PROJECT_BINARY_DIR}/include/dir/ so that in-tree consumers and the header
# tests see exactly the installed layout, and recorded in the global
# property STW_PUBLIC_HEADERS as "dir/header;ABSOLUTE_SOURCE".
function(stw_public_headers dir)
  foreach(header ${ARGN})
    get_filename_component(source ${header} ABSOLUTE)
    configure_file(${source} ${PROJECT_BINARY_DIR}/include/${dir}/${header} COPYONLY)
    set_property(GLOBAL APPEND PROPERTY STW_PUBLIC_HEADERS ${dir}/${header})
  endforeach()
endfunction()

# stw_resolve_auto(RESULT OPTION CONDITION...): RESULT is ON or OFF as the
# option AUTO|ON|OFF says, AUTO meaning whether CONDITION holds (what it
# tests is looked for by the caller, in AUTO mode only).
function(stw_resolve_auto result option)
  if(${option} STREQUAL "AUTO")
    if(${ARGN})
      set(${result} ON PARENT_SCOPE)
    else()
      set(${result} OFF PARENT_SCOPE)
    endif()
  elseif(${option})
    set(${result} ON PARENT_SCOPE)
  else()
    set(${result} OFF PARENT_SCOPE)
  endif()
endfunction()
