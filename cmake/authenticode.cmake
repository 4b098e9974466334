# Signs one Windows image in place with Authenticode (SHA-256), right after
# it is linked: cmake -DIMAGE=file -DPKCS12=cert.pfx [-DTIMESTAMP_URL=url]
#   -DOSSLSIGNCODE=path -P authenticode.cmake
# The certificate's password comes from the environment variable
# KELBRIDGE_SIGNING_PASSWORD, and reaches osslsigncode through a file only
# its user can read, never a command line.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ENV{KELBRIDGE_SIGNING_PASSWORD})
  message(FATAL_ERROR "signing ${IMAGE}: set KELBRIDGE_SIGNING_PASSWORD to the password of ${PKCS12}")
endif()
string(RANDOM LENGTH 16 tag)
set(secret "${IMAGE}.${tag}.pass")
file(WRITE "${secret}" "")
file(CHMOD "${secret}" PERMISSIONS OWNER_READ OWNER_WRITE)
file(WRITE "${secret}" "$ENV{KELBRIDGE_SIGNING_PASSWORD}")
set(timestamp)
if(TIMESTAMP_URL)
  set(timestamp -ts "${TIMESTAMP_URL}")
endif()
get_filename_component(name "${IMAGE}" NAME)
execute_process(COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${PKCS12}" -readpass "${secret}" -h sha256 -n "${name}"
                        ${timestamp} -in "${IMAGE}" -out "${IMAGE}.signed"
  RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
file(REMOVE "${secret}")
if(failed)
  file(REMOVE "${IMAGE}.signed")
  message(FATAL_ERROR "signing ${IMAGE} failed: ${said}")
endif()
file(RENAME "${IMAGE}.signed" "${IMAGE}")
