# Run by CPack once the release is staged, before the archive is written:
# SHA256SUMS at the archive's top, the SHA-256 of every other file in it,
# in the form sha256sum -c reads, sorted by path, and its OpenPGP
# signature SHA256SUMS.asc when a key is given; then every entry's mode
# made the release's own (directories and programs 755, other files 644,
# whatever the umask of the build) and every entry given the release's
# time.
include("${CMAKE_CURRENT_LIST_DIR}/release_time.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/release_sign.cmake")
set(top "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${top}" "${top}/*")
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
  file(SHA256 "${top}/${file}" hash)
  string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE "${top}/SHA256SUMS" "${sums}")
if(CPACK_KELBRIDGE_GPG_KEY)
  release_sign("${CPACK_KELBRIDGE_GPG_KEY}" "${top}/SHA256SUMS" "${top}/SHA256SUMS.asc")
endif()

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${top}/*")
execute_process(COMMAND chmod -R u=rwX,go=rX "${top}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND touch -h -d @${release_time} ${entries} "${top}" COMMAND_ERROR_IS_FATAL ANY)
