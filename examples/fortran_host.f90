! A small Fortran host: calls the BLAS routines with their natural
! arguments, a VEK routine with a character string, and a get and set
! pair through kelbridge, with the package's module kelbridge.
program fortran_host
  use kelbridge
  implicit none
  double precision :: x(3), y(3)
  character(len=8) :: text
  integer :: unit, got
  integer(8) :: length

  x = [1d0, 2d0, 3d0]
  y = [4d0, 5d0, 6d0]
  print '(a, f0.1)', 'DDOT = ', DDOT(3, x, 1, y, 1)
  call DAXPY(3, 2d0, x, 1, y, 1)
  print '(a, 3(1x, f0.1))', 'DAXPY y =', y
  print '(a, f0.1)', 'DASUM = ', DASUM(3, y, 1)
  ! A character argument passes the address of its text alone; the
  ! routine is given the length as an argument of its own.
  text = 'kel'
  length = VEK_STRLEN(text, len(text))
  print '(a, i0)', 'VEK_STRLEN = ', length
  ! Any variable or array passes by reference: a set, and the get that
  ! gives the value back.
  unit = 7
  got = 0
  call VEK_SETOPTPBS(unit)
  call VEK_GETOPTPBS(got)
  print '(a, i0)', 'VEK_GETOPTPBS after SET = ', got
end program fortran_host
