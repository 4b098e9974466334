# Read by cpack for every package it makes.  The source package of CPack
# copies the whole source tree as it lies, build trees included; the
# source archive is made by git instead.
if(CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR " the source archive is made from git, by: cmake --build ${CPACK_KELBRIDGE_BINARY_DIR} --target source-archive")
endif()
# The Debian packages are made the Debian way, by debhelper, not by cpack.
if(CPACK_GENERATOR STREQUAL "DEB")
  message(FATAL_ERROR " the Debian packages are made by: cmake --build ${CPACK_KELBRIDGE_BINARY_DIR} --target debian-packages")
endif()
# The archive is unpacked wherever its user likes: the files that name the
# package's prefix find it from where they lie (install_pkgconfig.cmake).
set(ENV{KELBRIDGE_RELOCATABLE_PACKAGE} 1)

# A release of a checkout with changes not committed says so in its name,
# so that it is never taken for the release of the commit it stands on.
include("${CMAKE_CURRENT_LIST_DIR}/release_git.cmake")
release_checkout("${CPACK_KELBRIDGE_SOURCE_DIR}")
if(release_git)
  execute_process(COMMAND ${release_git} status --porcelain --untracked-files=no OUTPUT_VARIABLE changed ERROR_QUIET)
  if(changed AND NOT CPACK_PACKAGE_FILE_NAME MATCHES "-dirty-")
    string(REGEX REPLACE "^(kelbridge-[0-9.]+)-" "\\1-dirty-" CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
    message(WARNING " ${CPACK_KELBRIDGE_SOURCE_DIR} has changes not committed: the release is named ${CPACK_PACKAGE_FILE_NAME}")
  endif()
endif()
