# The release's time, in seconds, as `release_time`: SOURCE_DATE_EPOCH
# when cpack runs with it set, else the time of the source tree's last
# commit, else 0.  Read at the step that writes the archive, so that no
# setting of an earlier step, and no clock, decides it.
# Set before: CPACK_KELBRIDGE_SOURCE_DIR.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(release_time "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${CPACK_KELBRIDGE_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE release_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT release_time MATCHES "^[0-9]+$")
  set(release_time 0)
endif()
