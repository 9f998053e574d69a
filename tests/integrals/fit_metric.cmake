# The fit metric of the fitting basis: the packed metric on node 0, its direct products and
# nuclear derivatives on 1, 2 and 3 processes (the products against the one-process run), and the
# in-core three-index array; against differences and one another, and libint2 where it is
# installed.
molvane_cross_run_test(test_fit_metric
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fit_metric.cpp
  LIBS molvane_integral_test_support molvane_two_electron molvane_one_electron
       molvane_control_test_support)
target_compile_definitions(test_fit_metric PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")

if(TARGET molvane_libint)
  molvane_test(test_fit_metric_libint
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fit_metric_libint.cpp
    LIBS molvane_integral_test_support molvane_two_electron molvane_one_electron
         molvane_control_test_support
         molvane_libint PROCS 1 3)
  target_compile_definitions(test_fit_metric_libint PRIVATE
    MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
endif()

# The fitting-exponent and coefficient derivatives of the in-core three-index integrals and the
# metric against differences of the stored arrays (the three-index stop on two processes).
molvane_test(test_ri3c_incore
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ri3c_incore.cpp
  LIBS molvane_integral_test_support molvane_two_electron molvane_one_electron
       molvane_control_test_support PROCS 1 2)
target_compile_definitions(test_ri3c_incore PRIVATE
  MOLVANE_ONE_ELECTRON_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
