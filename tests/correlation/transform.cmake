# The AO-to-MO transformation and the routines on the stored integral record: every record
# against a naive transformation of the unfolded integrals (water/STO-3G), the MP2 energy against
# psi4 (water and ethanol/cc-pVDZ, inputs in data/); on 1, 2 and 3 processes, the runs on more
# processes checked against the one-process results to 1e-12.
molvane_cross_run_test(test_motrans
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_motrans.cpp
                       LIBS molvane_corr_test_support molvane_correlation
                            molvane_eri_store_test_support)
molvane_cross_run_test(test_corr_ladder
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_corr_ladder.cpp
                       LIBS molvane_corr_test_support molvane_correlation
                            molvane_eri_store_test_support)
if(TARGET molvane_libint)
  molvane_test(test_corr_unfold SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_corr_unfold.cpp
               LIBS molvane_correlation molvane_eri_store_test_support molvane_libint
               PROCS 1 2 3)
else()
  message(STATUS "libint2 not found: test_corr_unfold is not built")
endif()
molvane_cross_run_test(test_corr_active
                       SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_corr_active.cpp
                       LIBS molvane_corr_test_support molvane_correlation
                            molvane_eri_store_test_support)
