# The source archive: the tree of the commit the build's checkout stands
# at, as git archive writes it (the tracked files alone, each with the
# commit's time, and release_commit.txt filled in with the commit), in
# NAME.tar.gz beside the release archive, with its SHA-256, and with the
# release key its signature NAME.tar.gz.asc.  Uncommitted changes are not
# in it, and it says so.
#   cmake -DSOURCE_DIR=dir -DOUTPUT_DIR=dir -DNAME=name -DTOP=directory [-DGPG_KEY=key] -P release_source.cmake
# (TOP: the directory the archive unpacks into)
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/release_sign.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/release_git.cmake")
get_filename_component(source_dir "${SOURCE_DIR}" REALPATH)
release_checkout("${source_dir}")
set(git ${release_git})
if(NOT git)
  message(FATAL_ERROR " the source archive is made from a git checkout of kelbridge, and ${source_dir} is none")
endif()
execute_process(COMMAND ${git} rev-parse HEAD OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${git} status --porcelain --untracked-files=no OUTPUT_VARIABLE changed COMMAND_ERROR_IS_FATAL ANY)
if(changed)
  message(WARNING " the source archive holds commit ${commit}, without the changes not committed:\n${changed}")
endif()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
set(archive "${OUTPUT_DIR}/${NAME}.tar.gz")
# gzip -n: no name and no time of its own in the gzip header.
execute_process(COMMAND ${git} archive --format=tar --prefix=${TOP}/ ${commit}
                COMMAND gzip -n -9
  OUTPUT_FILE "${archive}" RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
  file(REMOVE "${archive}")
  message(FATAL_ERROR " git archive of ${commit} failed")
endif()
file(SHA256 "${archive}" hash)
file(WRITE "${archive}.sha256" "${hash}  ${NAME}.tar.gz\n")
if(GPG_KEY)
  release_sign("${GPG_KEY}" "${archive}" "${archive}.asc")
else()
  file(REMOVE "${archive}.asc")  # an earlier archive's, which would no longer verify
endif()
message(STATUS "The source archive of ${commit}: ${archive}")
