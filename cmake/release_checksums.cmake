# Run by CPack once the release is staged, before the archive is written:
# SHA256SUMS at the archive's top, the SHA-256 of every other file in it,
# in the form sha256sum -c reads, sorted by path; then every file and
# directory given the release's time (CPACK_KELBRIDGE_EPOCH, seconds).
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

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${top}/*")
execute_process(COMMAND touch -h -d @${CPACK_KELBRIDGE_EPOCH} ${entries} "${top}" COMMAND_ERROR_IS_FATAL ANY)
