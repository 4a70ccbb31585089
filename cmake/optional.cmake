# The tests, benchmarks and fuzzers need packages that the libraries and the demo do not.
# Where one is missing, that part is left out with one status line, so that a machine with
# the libraries' packages alone still configures; NIMBREL_REQUIRE_ALL (scripts/test sets it)
# turns the line into an error, so that a full run never passes with a part left out.

# nimbrel_find_optional(MISSING PACKAGE DEBIAN...): find_package(PACKAGE QUIET) for each
# PACKAGE; each one not found is appended to the list MISSING as "PACKAGE (DEBIAN)", DEBIAN
# being the Debian packages that bring it.
macro(nimbrel_find_optional missing)
  set(_nimbrel_args ${ARGN})
  while(_nimbrel_args)
    list(POP_FRONT _nimbrel_args _nimbrel_package _nimbrel_debian)
    find_package(${_nimbrel_package} QUIET)
    if(NOT ${_nimbrel_package}_FOUND)
      list(APPEND ${missing} "${_nimbrel_package} (${_nimbrel_debian})")
    endif()
  endwhile()
endmacro()

# nimbrel_skip_without(RESULT PART MISSING...): RESULT is true when MISSING is empty;
# otherwise PART is left out with one status line naming MISSING, or the configure stops
# under NIMBREL_REQUIRE_ALL.
function(nimbrel_skip_without result part)
  if(NOT ARGN)
    set(${result} TRUE PARENT_SCOPE)
    return()
  endif()
  list(JOIN ARGN ", " missing)
  if(NIMBREL_REQUIRE_ALL)
    message(FATAL_ERROR "nimbrel: ${part} need ${missing}, not found here")
  endif()
  message(STATUS "nimbrel: leaving out ${part}, which need ${missing}")
  set(${result} FALSE PARENT_SCOPE)
endfunction()
