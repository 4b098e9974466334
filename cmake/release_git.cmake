# release_checkout(DIR): sets `release_git` to the git command for the
# tree at DIR, or to "" when DIR is not the top of a git checkout of its
# own (a tree with no repository, or one unpacked inside another
# checkout), and `release_git_said` to what git said then.  A checkout of
# another user's is one git will not read ("dubious ownership"); it is
# named safe for these commands alone.  Reading its configuration runs no
# more of that user's than building their tree does.
function(release_checkout dir)
  get_filename_component(dir "${dir}" REALPATH)
  set(git git -c "safe.directory=${dir}" -C "${dir}")
  execute_process(COMMAND ${git} rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE said RESULT_VARIABLE failed)
  if(NOT failed)
    get_filename_component(top "${top}" REALPATH)
  endif()
  if(failed OR NOT top STREQUAL dir)
    set(git "")
  endif()
  string(STRIP "${said}" said)
  string(REPLACE "\n" " " said "${said}")
  set(release_git "${git}" PARENT_SCOPE)
  set(release_git_said "${said}" PARENT_SCOPE)
endfunction()
