# Installing the bridge as a package that hosts build against, and the
# release archive of the Windows build.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS kelbridge EXPORT kelbridgeTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(NOT WIN32)
  # libkelbridge.so, what -lkelbridge finds, is a linker script rather than
  # a link: the library, and the link stub that stands in for dornquil.dll
  # (which the library needs) when the linker checks the library's own
  # references.  As needed, the stub never becomes a dependency of the host.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/libkelbridge.so.script CONTENT
"/* GNU ld script: the bridge, and for the link alone the stand-in for
   dornquil.dll that the bridge needs. */
INPUT($<TARGET_SONAME_FILE_NAME:kelbridge> AS_NEEDED(kelbridge/link-stub/dornquil.dll))
")
  install(FILES ${PROJECT_BINARY_DIR}/libkelbridge.so.script DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME libkelbridge.so)
  # The shipped library stripped, its debug information beside it under
  # lib/debug/.build-id/.
  kelbridge_install_split(${CMAKE_INSTALL_LIBDIR}/libkelbridge.so.${PROJECT_VERSION})
endif()
# The public header and the Fortran module alone: the tables stay private
# to the build.
install(FILES ${PROJECT_SOURCE_DIR}/source/kelbridge/kelbridge.h ${PROJECT_BINARY_DIR}/include/kelbridge.f90
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kelbridge)
install(EXPORT kelbridgeTargets NAMESPACE kelbridge:: DESTINATION ${config_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelbridgeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelbridgeConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelbridgeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelbridgeConfig.cmake ${PROJECT_BINARY_DIR}/kelbridgeConfigVersion.cmake
  DESTINATION ${config_dir})
if(WIN32)
  # The toolchain file of a host cross-built with MinGW-w64, which finds
  # this package where it lies.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/kelbridge-mingw-w64-x86_64.cmake DESTINATION ${config_dir})
endif()

# The documents: README.md, LICENSE, CHANGELOG.md and SECURITY.md at the package's top on Windows
# and in the documentation directory elsewhere, docs/ beside them, with
# the table of the exports that the build expands from the export table
# (docs/exports.md is the same file, held equal by a test).
set(doc_dir ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  set(doc_dir .)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/SECURITY.md
  ${PROJECT_SOURCE_DIR}/docs/probe-schema.json DESTINATION ${doc_dir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${doc_dir}/docs FILES_MATCHING PATTERN "*.md" PATTERN "*.png"
  PATTERN exports.md EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/exports.md DESTINATION ${doc_dir}/docs)
if(NOT WIN32)
  install(CODE "set(kelbridge_pc_template \"${PROJECT_SOURCE_DIR}/cmake/kelbridge.pc.in\")
set(kelbridge_pc_libdir \"${CMAKE_INSTALL_LIBDIR}\")
set(kelbridge_pc_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(kelbridge_pc_version \"${PROJECT_VERSION}\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_pkgconfig.cmake)
  install(FILES $<TARGET_FILE:kelbridge_dornquil_stub> DESTINATION ${CMAKE_INSTALL_LIBDIR}/kelbridge/link-stub)
endif()

set(CPACK_PACKAGE_NAME kelbridge)
set(CPACK_PACKAGE_VENDOR "The kelbridge developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# The archive and cpack's staging tree go to the build tree, wherever
# cpack is run from.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/release)
# SHA256SUMS of every file, written into the archive beside them, every
# entry's mode and time the release's own (SOURCE_DATE_EPOCH when cpack
# runs with it, else the time of the last commit), and the archive
# normalised once written, so that the archive of one commit is the same
# wherever, whenever and by whomever it is made; its SHA-256 beside it.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/release_checksums.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/release_archive.cmake)
set(CPACK_KELBRIDGE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# With a key, SHA256SUMS gets a detached OpenPGP signature beside it in
# the archive, SHA256SUMS.asc, made by gpg with that key.
set(KELBRIDGE_RELEASE_GPG_KEY "" CACHE STRING "The OpenPGP key (its fingerprint or id) that signs SHA256SUMS")
set(CPACK_KELBRIDGE_GPG_KEY "${KELBRIDGE_RELEASE_GPG_KEY}")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CPACK_KELBRIDGE_PYTHON ${Python3_EXECUTABLE})
if(WIN32 AND KELBRIDGE_PDB)
  set(CPACK_PACKAGE_FILE_NAME kelbridge-${PROJECT_VERSION}-windows-x64)
elseif(WIN32)
  # The MinGW GCC build's own archive (no PDBs, other tools' bytes), never
  # to be taken for the shipped one.
  set(CPACK_PACKAGE_FILE_NAME kelbridge-${PROJECT_VERSION}-windows-x64-gcc)
else()
  set(CPACK_PACKAGE_FILE_NAME kelbridge-${PROJECT_VERSION}-linux-x86_64)
endif()
# The source archive, from git: cmake --build <tree> --target source-archive.
# CPack's own source package would copy whatever lies in the tree (build
# trees and their Wine prefixes included), each file with its own time,
# so it is refused in favour of that target.
add_custom_target(source-archive
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${CPACK_PACKAGE_DIRECTORY}
          -DNAME=kelbridge-${PROJECT_VERSION}-source -DTOP=kelbridge-${PROJECT_VERSION} "-DGPG_KEY=${KELBRIDGE_RELEASE_GPG_KEY}"
          -P ${PROJECT_SOURCE_DIR}/cmake/release_source.cmake
  VERBATIM)
if(NOT WIN32)
  # The Debian packages, made by debhelper (debian/) from a copy of the
  # tree: cmake --build <tree> --target debian-packages.
  include(ProcessorCount)
  ProcessorCount(processors)
  add_custom_target(debian-packages
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${PROJECT_BINARY_DIR}/debian
            -DVERSION=${PROJECT_VERSION} -DJOBS=${processors} -P ${PROJECT_SOURCE_DIR}/cmake/debian_packages.cmake
    VERBATIM)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake)
set(CPACK_KELBRIDGE_BINARY_DIR ${PROJECT_BINARY_DIR})
include(CPack)
