# release_sign(KEY FILE SIGNATURE): a detached, armoured OpenPGP signature
# of FILE made by gpg with KEY (from the building user's keyring), written
# to SIGNATURE; a signing that fails stops the release and says why.
function(release_sign key file signature)
  get_filename_component(name "${file}" NAME)
  execute_process(COMMAND gpg --batch --yes --local-user "${key}" --armor --detach-sign --output "${signature}" "${file}"
    RESULT_VARIABLE failed ERROR_VARIABLE said)
  if(failed)
    message(FATAL_ERROR " signing ${name} with ${key} failed: ${said}")
  endif()
endfunction()
