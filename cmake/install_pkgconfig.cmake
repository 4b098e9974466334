# Run at install time on Linux: lib/pkgconfig/kelbridge.pc written for the
# prefix the package is installed under, so that its paths hold wherever
# pkg-config is run from and however PKG_CONFIG_PATH names the directory.
# The release archive, unpacked wherever its user likes, finds its prefix
# from the file's own place instead (${pcfiledir}, as many directories up
# as the library directory is deep).  The run path lets a host find the
# bridge without LD_LIBRARY_PATH; a library directory that the loader
# searches anyway gets none.
# Set before: kelbridge_pc_template, kelbridge_pc_libdir,
# kelbridge_pc_includedir, kelbridge_pc_version.
set(CMAKE_INSTALL_LIBDIR "${kelbridge_pc_libdir}")
set(CMAKE_INSTALL_INCLUDEDIR "${kelbridge_pc_includedir}")
set(PROJECT_VERSION "${kelbridge_pc_version}")
if("$ENV{KELBRIDGE_RELOCATABLE_PACKAGE}")
  string(REGEX REPLACE "[^/]+" ".." up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(pc_prefix "\${pcfiledir}/${up}")
else()
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
endif()
set(pc_run_path " -Wl,-rpath,\${libdir}")
if(NOT "$ENV{KELBRIDGE_RELOCATABLE_PACKAGE}" AND "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}" MATCHES
   "^/(usr/)?lib(64|/x86_64-linux-gnu)?/?$")
  set(pc_run_path "")
endif()
set(pc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/kelbridge.pc")
configure_file("${kelbridge_pc_template}" "${pc}" @ONLY)
message(STATUS "Installing: ${pc}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc}")
