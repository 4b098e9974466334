# Run by CPack once the archive is written.  The zip writer puts the
# build's own times (the files' change time among them) into each entry's
# extended time field and the local time zone into its DOS time;
# normalize_zip.py rewrites the archive with the release's time alone, in
# UTC.  (strip-nondeterminism would do as much, but turns the Linux
# package's links into files.)  Then the archive's own SHA-256 beside it,
# ARCHIVE.sha256, in the form sha256sum -c reads, and with the release
# key its signature ARCHIVE.asc.
include("${CMAKE_CURRENT_LIST_DIR}/release_time.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/release_sign.cmake")
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  # The zip alone: a tar archive (cpack -G TGZ) takes each entry's time
  # from the file, which is already the release's.
  if(archive MATCHES "\\.zip$")
    execute_process(COMMAND "${CPACK_KELBRIDGE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/normalize_zip.py" "${archive}"
      ${release_time} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(SHA256 "${archive}" hash)
  get_filename_component(name "${archive}" NAME)
  # The archive is copied from here to the package directory once this
  # script is done; its checksum goes there directly.
  file(WRITE "${CPACK_PACKAGE_DIRECTORY}/${name}.sha256" "${hash}  ${name}\n")
  # With the release key, the archive's own detached signature beside it,
  # ARCHIVE.asc, which a user checks before unpacking anything.
  # Without it, no signature of an earlier archive of that name stays
  # beside this one, where it would no longer verify.
  if(CPACK_KELBRIDGE_GPG_KEY)
    release_sign("${CPACK_KELBRIDGE_GPG_KEY}" "${archive}" "${CPACK_PACKAGE_DIRECTORY}/${name}.asc")
  else()
    file(REMOVE "${CPACK_PACKAGE_DIRECTORY}/${name}.asc")
  endif()
endforeach()
