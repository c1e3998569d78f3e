# Run by `cmake --install` and so by cpack (see packaging.cmake), with
# kormix_source_dir, kormix_docdir, kormix_mandir, kormix_gzip,
# kormix_maintainer and kormix_placeholder_maintainer set. Writes the
# documents whose installed form differs from the source:
#
# - README.md and examples/README.md, without their source-tree-only passages
#   (between the lines "<!-- source tree only -->" and
#   "<!-- end source tree only -->"), the README's links into docs/ made
#   links to the files beside it, and the example's path to the
#   documentation directory that of this installation;
# - man1/kormix.1.gz and man1/kormix-preview.1.gz, whose paths to the
#   documents name this installation's documentation directory instead of
#   /usr/share/doc/kormix;
# - changelog.gz, the Debian changelog, whose placeholder maintainer is the
#   one the package names.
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

# Cuts the source-tree-only passages out of the text of a file.
function(kormix_cut_source_only file out)
  file(READ "${file}" text)
  set(cut_begin "<!-- source tree only -->")
  set(cut_end "<!-- end source tree only -->")
  string(LENGTH "${cut_end}" cut_end_length)
  while(1)
    string(FIND "${text}" "${cut_begin}" at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" 0 ${at} head)
    string(SUBSTRING "${text}" ${at} -1 rest)
    string(FIND "${rest}" "${cut_end}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${file}: \"${cut_begin}\" without \"${cut_end}\"")
    endif()
    math(EXPR end "${end} + ${cut_end_length}")
    string(SUBSTRING "${rest}" ${end} -1 rest)
    string(REGEX REPLACE "^\n" "" rest "${rest}")
    set(text "${head}${rest}")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

kormix_cut_source_only("${kormix_source_dir}/README.md" readme)
string(REPLACE "](docs/" "](" readme "${readme}")
string(REPLACE "[docs/" "[" readme "${readme}")
kormix_install_text("${kormix_docdir}" README.md "${readme}" OFF)

kormix_cut_source_only("${kormix_source_dir}/examples/README.md" examples_readme)
string(REPLACE "/usr/share/doc/kormix" "${kormix_docdir}" examples_readme "${examples_readme}")
kormix_install_text("${kormix_docdir}/examples" README.md "${examples_readme}" OFF)

string(REPLACE "\\" "\\e" roff_docdir "${kormix_docdir}")
string(REPLACE "-" "\\-" roff_docdir "${roff_docdir}")
foreach(manual kormix.1 kormix-preview.1)
  file(READ "${kormix_source_dir}/docs/${manual}" page)
  string(REPLACE "/usr/share/doc/kormix" "${roff_docdir}" page "${page}")
  kormix_install_text("${kormix_mandir}/man1" ${manual} "${page}" ON)
endforeach()

file(READ "${kormix_source_dir}/packaging/debian/changelog" changelog)
string(REPLACE "\n -- ${kormix_placeholder_maintainer}  " "\n -- ${kormix_maintainer}  " changelog "${changelog}")
kormix_install_text("${kormix_docdir}" changelog "${changelog}" ON)
