# Stored-integral algebra for the correlated methods: the reference two-particle density written
# in place, the two-electron gradient of a stored density (against the direct gradient, psi4 and
# central differences), the AO-to-MO transformation (against libint2, Debian libint2-dev,
# test-only; not built where it is missing) and the ladder contractions. On 1, 2 and 3
# processes; the gradients of the one-process run are compared with the others.
molvane_test(test_sint_density SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sint_density.cpp
             LIBS molvane_eri_store_test_support PROCS 1 2 3)
molvane_cross_run_test(test_eri_grad_stored
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_eri_grad_stored.cpp
                       LIBS molvane_eri_store_test_support)
# Its central differences run in test code: 18 -> 23 CPU-s a run at the plain test level.
target_compile_options(test_eri_grad_stored PRIVATE ${MOLVANE_TEST_REFERENCE_OPT_LEVEL})
target_compile_definitions(test_eri_grad_stored PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
molvane_test(test_sint_contract SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sint_contract.cpp
             LIBS molvane_eri_store_test_support PROCS 1 2 3)
if(TARGET molvane_libint)
  molvane_test(test_sint_transform SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sint_transform.cpp
               LIBS molvane_eri_store_test_support molvane_libint PROCS 1 2 3)
else()
  message(STATUS "libint2 not found: test_sint_transform is not built")
endif()

# The in-memory four-index array against libint2 (one process; the stop on two).
if(TARGET molvane_libint)
  molvane_test(test_eri_incore SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_eri_incore.cpp
               LIBS molvane_eri_store_test_support molvane_libint PROCS 1 2)
endif()

# Integrals transformed to occupied-orbital pairs and the stored contraction against libint2; the
# effective quartet densities of the direct correlated gradient.
if(TARGET molvane_libint)
  molvane_test(test_eri_mo_pairs SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_eri_mo_pairs.cpp
               LIBS molvane_eri_store_test_support molvane_libint PROCS 1 2 3)
endif()
molvane_test(test_eri_quartet_density
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_eri_quartet_density.cpp
             LIBS molvane_two_electron)
