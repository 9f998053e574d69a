# The exchange-correlation nuclear gradient: point kernels and drivers. The runs on 2 and 3
# processes compare their gradients with those of the one-process run.
molvane_cross_run_test(test_xc_gradient SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_gradient.cpp
                       LIBS molvane_xc_test_support molvane_one_electron)
# The explicit exchange-correlation second derivatives of a fitted density.
molvane_cross_run_test(test_xc_hessian SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_hessian.cpp
                       LIBS molvane_xc_test_support molvane_one_electron)
