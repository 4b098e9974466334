# Writes kelbridge.f90, the Fortran module of the bridge's routines, from
# the export table: one bind(C) interface per row, under the export's own
# name, with the row's result kind.  The BLAS rows take the standard's
# arguments by reference, named as the public header names them; every
# other row takes its words as assumed-type dummies that accept any
# variable, array or character string, since the bridge hands each
# address on without reading it.
#   cmake -DTABLE=export_table.inc -DHEADER=kelbridge.h -DOUTPUT=kelbridge.f90 -P fortran_module.cmake
cmake_minimum_required(VERSION 3.25)

# The BLAS rows' parameter names, from the public header's prototypes.
file(STRINGS ${HEADER} prototypes REGEX "^KELBRIDGE_API ")
foreach(prototype IN LISTS prototypes)
  if(prototype MATCHES "^KELBRIDGE_API [a-z0-9_]+ ([A-Z0-9_]+)\\(([^)]*)\\)")
    set(routine ${CMAKE_MATCH_1})
    string(REGEX REPLACE "kelbridge_word ([A-Za-z0-9_]+)" "\\1" names "${CMAKE_MATCH_2}")
    string(REPLACE ", " ";" names "${names}")
    set(parameters_${routine} "${names}")
  endif()
endforeach()

# fortran_chunks(OUT NAMES): the names in chunks of at most eight, each
# chunk the text "a, b, c", as a list.  A line of a statement or a
# directive then stays short of the 132 characters a free-form line has.
function(fortran_chunks out names)
  set(chunks "")
  set(chunk "")
  set(count 0)
  foreach(name IN LISTS names)
    if(count EQUAL 8)
      list(APPEND chunks "${chunk}")
      set(chunk "")
      set(count 0)
    endif()
    if(count GREATER 0)
      string(APPEND chunk ", ")
    endif()
    string(APPEND chunk "${name}")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count GREATER 0)
    list(APPEND chunks "${chunk}")
  endif()
  set(${out} "${chunks}" PARENT_SCOPE)
endfunction()

# fortran_list(OUT NAMES): the names joined by ", ", in continuation
# lines of one chunk each.
function(fortran_list out names)
  fortran_chunks(chunks "${names}")
  list(JOIN chunks ", &\n        " text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The declarations of a BLAS row's arguments, by the standard's naming:
# N and the strides INCX, INCY are integers, DA a double-precision scalar,
# DX and DY double-precision vectors.
function(blas_declarations out name words)
  set(parameters "${parameters_${name}}")
  list(LENGTH parameters count)
  if(NOT count EQUAL words)
    message(FATAL_ERROR "kelbridge.h gives ${name} ${count} parameters, the export table ${words} words")
  endif()
  set(text "")
  foreach(parameter IN LISTS parameters)
    if(parameter MATCHES "^(N|INC[XY])$")
      string(APPEND text "      integer(c_int), intent(in) :: ${parameter}\n")
    elseif(parameter STREQUAL "DA")
      string(APPEND text "      real(c_double), intent(in) :: ${parameter}\n")
    elseif(parameter MATCHES "^D[XY]$")
      string(APPEND text "      real(c_double) :: ${parameter}(*)\n")
    else()
      message(FATAL_ERROR "${name}: no BLAS type for the parameter ${parameter}")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(body "")
file(STRINGS ${TABLE} rows REGEX "^KELBRIDGE_EXPORT\\(")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^KELBRIDGE_EXPORT\\( *([A-Z0-9_]+), *([A-Za-z]+), *([0-9]+), *([a-z]+), *([A-Za-z]+),")
    message(FATAL_ERROR "an export table row not understood: ${row}")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(library ${CMAKE_MATCH_2})
  set(words ${CMAKE_MATCH_3})
  set(result ${CMAKE_MATCH_4})
  if(library STREQUAL "BLAS")
    set(dummies "${parameters_${name}}")
    blas_declarations(declarations ${name} ${words})
  else()
    set(dummies "")
    if(words GREATER 0)
      foreach(i RANGE 1 ${words})
        list(APPEND dummies w${i})
      endforeach()
      # gfortran and Intel Fortran each read their own directive, which
      # has no continuation lines, and take the other's for a comment.
      fortran_chunks(chunks "${dummies}")
      set(declarations "")
      foreach(chunk IN LISTS chunks)
        string(APPEND declarations "!GCC$ ATTRIBUTES NO_ARG_CHECK :: ${chunk}\n!DIR$ ATTRIBUTES NO_ARG_CHECK :: ${chunk}\n")
      endforeach()
      foreach(chunk IN LISTS chunks)
        string(APPEND declarations "      type(*) :: ${chunk}\n")
      endforeach()
    else()
      set(declarations "")
    endif()
  endif()
  fortran_list(arguments "${dummies}")
  if(result STREQUAL "integer")
    set(kind function)
    set(declarations "      integer(c_int64_t) :: ${name}\n${declarations}")
  elseif(result STREQUAL "floating")
    set(kind function)
    set(declarations "      real(c_double) :: ${name}\n${declarations}")
  else()
    set(kind subroutine)
  endif()
  string(APPEND body "    ${kind} ${name}(${arguments}) bind(C, name=\"${name}\")\n")
  string(APPEND body "      import :: c_int, c_int64_t, c_double\n")
  string(APPEND body "      implicit none\n${declarations}    end ${kind} ${name}\n")
endforeach()

file(WRITE ${OUTPUT}.new "! kelbridge: the routines of kelbridge.dll (libkelbridge.so on Linux) for
! Fortran hosts, one interface each under the routine's own name.  Written
! by the build from the bridge's export table.
!
! The BLAS routines take the standard's arguments by reference.  Every
! other routine takes any variable, array element, array or character
! string for each of its arguments and hands its address to the target
! routine unchanged: a character argument passes the address of its first
! character and no length, so a routine that wants a length is given it
! as an argument of its own, a default integer variable (len(text)).
! Integer results are 64-bit integers, floating ones double precision.
module kelbridge
  use, intrinsic :: iso_c_binding, only: c_int, c_int64_t, c_double
  implicit none
  private :: c_int, c_int64_t, c_double

  interface
${body}  end interface
end module kelbridge
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
