# Signs one Windows image in place with Authenticode (SHA-256), right after
# it is linked: cmake -DIMAGE=file -DPKCS12=cert.pfx [-DTIMESTAMP_URL=url]
#   -DOSSLSIGNCODE=path -P authenticode.cmake
# The certificate's password comes from the environment variable
# KELBRIDGE_SIGNING_PASSWORD and reaches osslsigncode through a pipe, from
# the shell's own printf: never a file, never a command line.  A timestamp
# server that cannot be reached fails the signing (osslsigncode refuses),
# so no image is left signed without its timestamp.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ENV{KELBRIDGE_SIGNING_PASSWORD})
  message(FATAL_ERROR "signing ${IMAGE}: set KELBRIDGE_SIGNING_PASSWORD to the password of ${PKCS12}")
endif()
set(timestamp)
if(TIMESTAMP_URL)
  set(timestamp -ts "${TIMESTAMP_URL}")
endif()
get_filename_component(name "${IMAGE}" NAME)
execute_process(COMMAND sh -c "printf '%s' \"$KELBRIDGE_SIGNING_PASSWORD\""
                COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${PKCS12}" -readpass /dev/stdin -h sha256 -n "${name}"
                        ${timestamp} -in "${IMAGE}" -out "${IMAGE}.signed"
  RESULTS_VARIABLE results OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT results STREQUAL "0;0")
  file(REMOVE "${IMAGE}.signed")
  message(FATAL_ERROR "signing ${IMAGE} failed: ${said}")
endif()
file(RENAME "${IMAGE}.signed" "${IMAGE}")
