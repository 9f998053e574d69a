# Coulomb and exchange builds: the shell-pair layout routines, every build over the stored
# integral record against libint2 (Debian libint2-dev, test-only; not built where it is
# missing), and the integral-direct builds and gradients against the record builds and central
# differences. On 1, 2 and 3 processes.
molvane_test(test_sint_layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sint_layout.cpp
             LIBS molvane_eri_store_test_support PROCS 1 2 3)
if(TARGET molvane_libint)
  molvane_test(test_sint_fock SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sint_fock.cpp
               LIBS molvane_eri_store_test_support molvane_libint PROCS 1 2 3)
else()
  message(STATUS "libint2 not found: test_sint_fock is not built")
endif()
molvane_test(test_eri_fock_direct SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_eri_fock_direct.cpp
             LIBS molvane_eri_store_test_support PROCS 1 2 3)
