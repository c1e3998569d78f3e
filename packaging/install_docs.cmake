# Run by `cmake --install` and so by cpack (see packaging.cmake), with
# kormix_source_dir, kormix_docdir, kormix_mandir and kormix_gzip set. Writes
# the three documents whose installed form differs from the source:
#
# - README.md, without its source-tree-only passages (between the lines
#   "<!-- source tree only -->" and "<!-- end source tree only -->") and with
#   its links into docs/ made links to the files beside it;
# - man1/kormix.1.gz and man1/kormix-preview.1.gz, whose paths to the documents name this installation's
#   documentation directory instead of /usr/share/doc/kormix;
# - changelog.gz, the Debian changelog.
# Each is recorded in install_manifest.txt like any installed file.

foreach(kind docdir mandir)
  if(NOT IS_ABSOLUTE "${kormix_${kind}}")
    set(kormix_${kind} "${CMAKE_INSTALL_PREFIX}/${kormix_${kind}}")
  endif()
endforeach()

# Writes text to the file dir/name under DESTDIR; with gzip, compressed to
# dir/name.gz instead.
function(kormix_install_text dir name text compress)
  set(destination "$ENV{DESTDIR}${dir}")
  set(installed "${dir}/${name}")
  if(compress AND kormix_gzip)
    string(APPEND installed ".gz")
  endif()
  message(STATUS "Installing: $ENV{DESTDIR}${installed}")
  file(MAKE_DIRECTORY "${destination}")
  file(REMOVE "${destination}/${name}" "${destination}/${name}.gz")
  file(WRITE "${destination}/${name}" "${text}")
  if(compress AND kormix_gzip)
    execute_process(COMMAND "${kormix_gzip}" -9n "${destination}/${name}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(CHMOD "$ENV{DESTDIR}${installed}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "$ENV{DESTDIR}${installed}" PARENT_SCOPE)
endfunction()

file(READ "${kormix_source_dir}/README.md" readme)
set(cut_begin "<!-- source tree only -->")
set(cut_end "<!-- end source tree only -->")
string(LENGTH "${cut_end}" cut_end_length)
while(1)
  string(FIND "${readme}" "${cut_begin}" at)
  if(at EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${readme}" 0 ${at} head)
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "${cut_end}" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "README.md: \"${cut_begin}\" without \"${cut_end}\"")
  endif()
  math(EXPR end "${end} + ${cut_end_length}")
  string(SUBSTRING "${rest}" ${end} -1 rest)
  string(REGEX REPLACE "^\n" "" rest "${rest}")
  set(readme "${head}${rest}")
endwhile()
string(REPLACE "](docs/" "](" readme "${readme}")
string(REPLACE "[docs/" "[" readme "${readme}")
kormix_install_text("${kormix_docdir}" README.md "${readme}" OFF)

string(REPLACE "\\" "\\e" roff_docdir "${kormix_docdir}")
string(REPLACE "-" "\\-" roff_docdir "${roff_docdir}")
foreach(manual kormix.1 kormix-preview.1)
  file(READ "${kormix_source_dir}/docs/${manual}" page)
  string(REPLACE "/usr/share/doc/kormix" "${roff_docdir}" page "${page}")
  kormix_install_text("${kormix_mandir}/man1" ${manual} "${page}" ON)
endforeach()

file(READ "${kormix_source_dir}/packaging/debian/changelog" changelog)
if(kormix_gzip)
  kormix_install_text("${kormix_docdir}" changelog "${changelog}" ON)
endif()
