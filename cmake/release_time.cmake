# The release's time, in seconds, as `release_time`, and the commit it is
# made from as `release_commit` (empty where it cannot be told).  The
# time is SOURCE_DATE_EPOCH when it is set, else the time of the commit:
# asked of git in a checkout, or, in a tree that `git archive` wrote (and
# a tarball of one), read from release_commit.txt, which git archive
# filled in.  Where neither can be had, this stops with one line that
# says how to set it: the release is never dated 1970 in silence.
# Read at the step that writes the archive, so that no setting of an
# earlier step, and no clock, decides it.
# Set before: CPACK_KELBRIDGE_SOURCE_DIR.
set(release_commit "")
set(release_commit_time "")
set(commit_line "")
get_filename_component(source_dir "${CPACK_KELBRIDGE_SOURCE_DIR}" REALPATH)
include("${CMAKE_CURRENT_LIST_DIR}/release_git.cmake")
release_checkout("${source_dir}")
set(git_said "${release_git_said}")
if(release_git)
  execute_process(COMMAND ${release_git} log -1 --format=%H\ %ct
    OUTPUT_VARIABLE commit_line OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE git_said)
elseif(EXISTS "${source_dir}/cmake/release_commit.txt")
  file(READ "${source_dir}/cmake/release_commit.txt" commit_line)
  string(STRIP "${commit_line}" commit_line)
endif()
if(commit_line MATCHES "^([0-9a-f]+) ([0-9]+)$")
  set(release_commit "${CMAKE_MATCH_1}")
  set(release_commit_time "${CMAKE_MATCH_2}")
endif()

# No release of kelbridge is older than its first commit (2026-12-22
# 02:23:10 UTC): a time before it is a mistake, not a release's time.
set(first_commit_time 1797906190)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(release_time "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT release_time MATCHES "^[0-9]+$")
    message(FATAL_ERROR " SOURCE_DATE_EPOCH is '${release_time}', not a number of seconds since 1970-01-01 UTC")
  endif()
  if(release_time LESS first_commit_time)
    message(FATAL_ERROR " SOURCE_DATE_EPOCH is ${release_time}, before kelbridge's first commit (${first_commit_time}, "
      "2026-12-22): give the release's time, for example that of its commit (git log -1 --format=%ct)")
  endif()
elseif(release_commit_time)
  set(release_time "${release_commit_time}")
else()
  string(STRIP "${git_said}" git_said)
  string(REPLACE "\n" " " git_said "${git_said}")
  if(git_said)
    set(git_said " (git: ${git_said})")
  endif()
  message(FATAL_ERROR " the release's time cannot be told: ${source_dir} is neither a git checkout nor a tree "
    "that git archive wrote${git_said}; set SOURCE_DATE_EPOCH to the release's time in seconds since 1970 "
    "(for example that of its commit: git log -1 --format=%ct)")
endif()
