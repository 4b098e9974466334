! The Fortran host of one runtime for the trace's place among the host's
! own lines: it writes a line, calls a traced routine, writes a line and
! flushes its unit, then ends, or with "crash" dies of a signal at once,
! so that nothing its runtime or the bridge's still holds is written.
! Built against the installed package's module.
program runtime_host
  use, intrinsic :: iso_c_binding, only: c_int
  use, intrinsic :: iso_fortran_env, only: output_unit
  use kelbridge
  implicit none
  interface
    ! The C runtime's raise: SIGSEGV is 11 on Linux and in msvcrt.
    function raise(signal) bind(C, name="raise")
      import :: c_int
      integer(c_int), value :: signal
      integer(c_int) :: raise
    end function raise
  end interface
  character(len=8) :: text
  character(len=16) :: ending
  integer(8) :: length

  text = 'kel'
  write (output_unit, '(a)') 'host: before'
  flush (output_unit)
  length = VEK_STRLEN(text, len(text))
  write (output_unit, '(a, i0)') 'host: after, VEK_STRLEN = ', length
  flush (output_unit)
  call get_command_argument(1, ending)
  if (ending == 'crash') then
    if (raise(11_c_int) /= 0) stop 3
  end if
end program runtime_host
