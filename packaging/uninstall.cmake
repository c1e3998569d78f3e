# Removes the kormix installed into a prefix: exactly the files that
# `cmake --install` listed in PREFIX/share/kormix/install_manifest.txt, then
# the directories of kormix's own (share/doc/kormix, share/kormix) that are
# left empty. Shared directories (bin, share/man/man1) stay, and so does any
# file the list does not name. A prefix a package installed into keeps no
# such list, so the package's files cannot be taken for an install's.
#
#   cmake -D PREFIX=/usr/local -P packaging/uninstall.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED PREFIX OR PREFIX STREQUAL "")
  message(FATAL_ERROR "Name the prefix kormix was installed into: "
    "cmake -D PREFIX=/usr/local -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
cmake_path(ABSOLUTE_PATH PREFIX NORMALIZE OUTPUT_VARIABLE prefix)
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
set(record "${prefix}/share/kormix/install_manifest.txt")
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "No kormix install is recorded under ${prefix} (${record} is missing); nothing removed")
endif()
file(STRINGS "${record}" listed)

# Every name is checked before anything is removed: each must be a file (or
# a link) under the prefix, named without . or .. steps.
set(files "")
foreach(path IN LISTS listed)
  if(path STREQUAL "")
    continue()
  endif()
  cmake_path(NORMAL_PATH path OUTPUT_VARIABLE normal)
  string(FIND "${path}" "${prefix}/" at)
  if(NOT path STREQUAL normal OR NOT at EQUAL 0)
    message(FATAL_ERROR "${record} lists \"${path}\", which is not a path under ${prefix}; nothing removed")
  endif()
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    message(FATAL_ERROR "${record} lists \"${path}\", which is a directory; nothing removed")
  endif()
  if(NOT path STREQUAL record)
    list(APPEND files "${path}")
  endif()
endforeach()

set(removed 0)
set(directories "")
foreach(path IN LISTS files)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      message(FATAL_ERROR "${path} could not be removed; ${record} is kept for another try")
    endif()
    math(EXPR removed "${removed} + 1")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
  cmake_path(GET path PARENT_PATH directory)
  list(APPEND directories "${directory}")
endforeach()
# The list goes last, so that a run that stops early can be run again.
file(REMOVE "${record}")
cmake_path(GET record PARENT_PATH directory)
list(APPEND directories "${directory}")

# kormix's own directories: those at or below a directory named kormix,
# deepest first, each only when empty.
set(candidates "")
foreach(directory IN LISTS directories)
  while(1)
    string(FIND "${directory}" "${prefix}/" at)
    if(NOT at EQUAL 0)
      break()
    endif()
    string(LENGTH "${prefix}/" length)
    string(SUBSTRING "${directory}" ${length} -1 relative)
    if(NOT relative MATCHES "(^|/)kormix(/|$)")
      break()
    endif()
    list(APPEND candidates "${directory}")
    cmake_path(GET directory PARENT_PATH directory)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES candidates)
list(SORT candidates ORDER DESCENDING)
foreach(directory IN LISTS candidates)
  file(GLOB entries LIST_DIRECTORIES true "${directory}/*" "${directory}/.*")
  if(IS_DIRECTORY "${directory}" AND NOT IS_SYMLINK "${directory}" AND entries STREQUAL "")
    file(REMOVE_RECURSE "${directory}")
  endif()
endforeach()
message(STATUS "kormix removed from ${prefix}: ${removed} files")
