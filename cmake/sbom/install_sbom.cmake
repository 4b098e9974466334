# Run at install time, after every other file: release_sbom.py over the
# files installed so far, its own files added to the install manifest.
# Set before: kelbridge_sbom_python, kelbridge_sbom_build,
# kelbridge_sbom_doc_dir, kelbridge_sbom_images (PATH=RECORD each),
# kelbridge_sbom_version and CPACK_KELBRIDGE_SOURCE_DIR.
include("${CPACK_KELBRIDGE_SOURCE_DIR}/cmake/release_time.cmake")
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
list(JOIN CMAKE_INSTALL_MANIFEST_FILES "\n" installed)
file(WRITE "${kelbridge_sbom_build}/sbom-files.txt" "${installed}\n")
set(image_arguments)
foreach(image IN LISTS kelbridge_sbom_images)
  list(APPEND image_arguments --image "${image}")
endforeach()
execute_process(COMMAND "${kelbridge_sbom_python}" "${CPACK_KELBRIDGE_SOURCE_DIR}/cmake/release_sbom.py"
    --prefix "${prefix}" --build "${kelbridge_sbom_build}" --files "${kelbridge_sbom_build}/sbom-files.txt"
    --sbom "${kelbridge_sbom_doc_dir}/kelbridge.spdx.json" --notices "${kelbridge_sbom_doc_dir}/notices"
    --name "kelbridge-${kelbridge_sbom_version}" --version "${kelbridge_sbom_version}" --time "${release_time}"
    --licence MIT --commit "${release_commit}" ${image_arguments}
  OUTPUT_VARIABLE written COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" written "${written}")
foreach(file IN LISTS written)
  if(file)
    message(STATUS "Installing: ${prefix}/${file}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${prefix}/${file}")
  endif()
endforeach()
