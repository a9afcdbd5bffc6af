# SPDX-License-Identifier: LGPL-2.1-or-later
# Where the tests keep their scratch files, and the modules that a watcher or
# monitor run as root loads. As root they take files only from paths that no
# other user controls, all the way from "/" (common/trusted-file.h): a build
# tree below /tmp, or below any other directory that others may write, is
# not such a path, and its tests would see their own files refused. A tree
# like that, configured by root, keeps them below /run/stw-tests/HASH
# instead (root's, 0755; /run is cleared at boot and made again by every
# build):
#   STW_TEST_TMPDIR                  the scratch directory
#   stw_test_module(target variable) the path of target's file for a root
#                                    watcher to load: the file itself, or a
#                                    copy refreshed at every build

# Whether every directory from "/" down to dir is owned by root and
# writable by neither its group nor others.
function(stw_path_is_trusted dir out)
  get_filename_component(dir "${dir}" REALPATH)
  set(${out} TRUE PARENT_SCOPE)
  while(TRUE)
    execute_process(COMMAND stat -c "%u %a" "${dir}" OUTPUT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR NOT status MATCHES "^0 [0-7]*([0-7])([0-7])$"
       OR CMAKE_MATCH_1 MATCHES "[2367]" OR CMAKE_MATCH_2 MATCHES "[2367]")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
    if(dir STREQUAL "/")
      return()
    endif()
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endfunction()

execute_process(COMMAND id -u OUTPUT_VARIABLE stw_configuring_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
stw_path_is_trusted("${PROJECT_BINARY_DIR}" stw_tree_trusted)
if(stw_tree_trusted OR NOT stw_configuring_uid STREQUAL "0")
  set(STW_TEST_SCRATCH "${PROJECT_BINARY_DIR}")
  set(STW_TEST_SCRATCH_APART FALSE)
else()
  string(MD5 stw_tree_hash "${PROJECT_BINARY_DIR}")
  string(SUBSTRING "${stw_tree_hash}" 0 12 stw_tree_hash)
  set(STW_TEST_SCRATCH "/run/stw-tests/${stw_tree_hash}")
  set(STW_TEST_SCRATCH_APART TRUE)
  message(STATUS "Tests: the build tree lies below a directory that others may write, "
                 "so the files of root's watchers go to ${STW_TEST_SCRATCH}")
  stw_path_is_trusted("/run" stw_run_trusted)
  if(NOT stw_run_trusted)
    message(WARNING "/run is not root's alone: the tests of root's watchers will find their files refused")
  endif()
endif()
set(STW_TEST_TMPDIR "${STW_TEST_SCRATCH}/tmp")
set(stw_scratch_dirs "${STW_TEST_TMPDIR}")
if(STW_TEST_SCRATCH_APART)
  set(stw_scratch_dirs /run/stw-tests "${STW_TEST_SCRATCH}" "${STW_TEST_SCRATCH}/modules" "${STW_TEST_TMPDIR}")
endif()
add_custom_target(stw-test-scratch ALL COMMAND install -d -m 0755 ${stw_scratch_dirs} VERBATIM)

function(stw_test_module target out)
  if(NOT STW_TEST_SCRATCH_APART)
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET stw-test-module-${target})
    add_custom_target(stw-test-module-${target} ALL
      COMMAND install -C -m 0755 "$<TARGET_FILE:${target}>" "${STW_TEST_SCRATCH}/modules/"
      VERBATIM)
    add_dependencies(stw-test-module-${target} ${target} stw-test-scratch)
  endif()
  set(${out} "${STW_TEST_SCRATCH}/modules/$<TARGET_FILE_NAME:${target}>" PARENT_SCOPE)
endfunction()
