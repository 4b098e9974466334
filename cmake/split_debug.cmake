# Run at install time on Linux, once a shipped file is installed: its debug
# information and symbol table go to a file of their own under
# lib/debug/.build-id/, named by the file's build ID as gdb looks for it,
# and the installed file is stripped.  The tools need neither in the
# bridge: they find the switches through the switch description in the
# image.
# Set before: kelbridge_objcopy and kelbridge_split_file (its path under
# the prefix).  The debug files go under lib/debug whatever the library
# directory, where gdb looks under its own prefix.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(shipped "${prefix}/${kelbridge_split_file}")
set(note "${shipped}.build-id")
execute_process(COMMAND "${kelbridge_objcopy}" --dump-section .note.gnu.build-id=${note} "${shipped}" "${note}.o"
  RESULT_VARIABLE failed)
file(REMOVE "${note}.o")
if(failed)
  message(FATAL_ERROR "${shipped} has no build ID")
endif()
# The note: name size, descriptor size and type (4 bytes each), "GNU\0",
# then the ID.
file(READ "${note}" id HEX OFFSET 16)
file(REMOVE "${note}")
string(SUBSTRING "${id}" 0 2 directory)
string(SUBSTRING "${id}" 2 -1 name)
set(debug "${prefix}/lib/debug/.build-id/${directory}/${name}.debug")
file(MAKE_DIRECTORY "${prefix}/lib/debug/.build-id/${directory}")
execute_process(COMMAND "${kelbridge_objcopy}" --only-keep-debug "${shipped}" "${debug}" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND "${kelbridge_objcopy}" --strip-all "${shipped}" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${shipped}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
message(STATUS "Debug information: ${debug}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${debug}")
