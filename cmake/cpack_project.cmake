# Read by cpack for every package it makes.  The source package of CPack
# copies the whole source tree as it lies, build trees included; the
# source archive is made by git instead.
if(CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR " the source archive is made from git, by: cmake --build ${CPACK_KELBRIDGE_BINARY_DIR} --target source-archive")
endif()
