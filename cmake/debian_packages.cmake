# cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DVERSION=... -DJOBS=N -P debian_packages.cmake
# The Debian packages of the Linux build, made by debhelper from a copy of
# the source tree (in a checkout its files as they are, less what git
# ignores; the whole tree less build/ in an unpacked source archive) under
# OUTPUT_DIR/kelbridge-VERSION/, the packages beside it.  debian/changelog
# and debian/copyright are written into the copy from what the tree says
# once: the project's version and LICENSE.  A checkout with changes not
# committed gives packages of version VERSION+dirty, never taken for the
# release's.  Run by the debian-packages target.
cmake_minimum_required(VERSION 3.25)
set(copy "${OUTPUT_DIR}/kelbridge-${VERSION}")
file(REMOVE_RECURSE "${copy}")
file(MAKE_DIRECTORY "${copy}")
file(GLOB stale "${OUTPUT_DIR}/*.deb" "${OUTPUT_DIR}/*.ddeb" "${OUTPUT_DIR}/*.changes" "${OUTPUT_DIR}/*.buildinfo")
if(stale)
  file(REMOVE ${stale})
endif()

include("${CMAKE_CURRENT_LIST_DIR}/release_git.cmake")
release_checkout("${SOURCE_DIR}")
set(package_version "${VERSION}")
if(release_git)
  execute_process(COMMAND ${release_git} ls-files -z --cached --others --exclude-standard OUTPUT_FILE "${OUTPUT_DIR}/files" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND tar -C "${SOURCE_DIR}" --null --files-from "${OUTPUT_DIR}/files" --ignore-failed-read -cf -
    COMMAND tar -C "${copy}" -xf - COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${release_git} status --porcelain OUTPUT_VARIABLE changed)
  if(changed)
    set(package_version "${VERSION}+dirty")
    message(WARNING " ${SOURCE_DIR} has changes not committed: the packages are of version ${package_version}")
  endif()
else()
  execute_process(COMMAND tar -C "${SOURCE_DIR}" --exclude=./build -cf - .
    COMMAND tar -C "${copy}" -xf - COMMAND_ERROR_IS_FATAL ANY)
endif()

# The changelog's one entry: this release, dated at its time, signed by
# the maintainer that debian/control names.
file(STRINGS "${copy}/debian/control" maintainer REGEX "^Maintainer: ")
string(REGEX REPLACE "^Maintainer: " "" maintainer "${maintainer}")
set(CPACK_KELBRIDGE_SOURCE_DIR "${SOURCE_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/release_time.cmake")
execute_process(COMMAND env LC_ALL=C date -u -R -d "@${release_time}" OUTPUT_VARIABLE date
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${copy}/debian/changelog" "kelbridge (${package_version}) unstable; urgency=medium

  * The release ${VERSION} of kelbridge: what it brings is in CHANGELOG.md.gz,
    beside this file in /usr/share/doc/libkelbridge38.

 -- ${maintainer}  ${date}
")

# The copyright file in Debian's machine-readable form: LICENSE's holder
# and its text, under the name Debian gives the MIT licence.
file(STRINGS "${SOURCE_DIR}/LICENSE" licence)

set(holder "")
set(text "")
foreach(line IN LISTS licence)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(holder "${CMAKE_MATCH_1}")
  elseif(holder)
    if(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" text "${text}")
file(WRITE "${copy}/debian/copyright" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kelbridge
Source: the release's source archive, kelbridge-${VERSION}-source.tar.gz

Files: *
Copyright: ${holder}
License: Expat
${text}")

execute_process(COMMAND env "DEB_BUILD_OPTIONS=nocheck parallel=${JOBS}" "SOURCE_DATE_EPOCH=${release_time}"
    dpkg-buildpackage -b -us -uc --no-pre-clean
  WORKING_DIRECTORY "${copy}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR " dpkg-buildpackage failed in ${copy}")
endif()
file(GLOB made "${OUTPUT_DIR}/*.deb")
foreach(package IN LISTS made)
  message(STATUS "Debian package: ${package}")
endforeach()
