# Stored-integral algebra for the correlated methods: the reference two-particle density written
# in place and the two-electron gradient of a stored density (against the direct gradient, psi4
# and central differences). On 1, 2 and 3 processes; the gradients of the one-process run are
# compared with the others.
molvane_test(test_sint_density SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sint_density.cpp
             LIBS molvane_eri_store_test_support PROCS 1 2 3)
molvane_cross_run_test(test_eri_grad_stored
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_eri_grad_stored.cpp
                       LIBS molvane_eri_store_test_support)
target_compile_definitions(test_eri_grad_stored PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
