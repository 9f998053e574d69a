# Exchange-correlation response of a fitted density; the 2- and 3-process runs compare their
# results with those of the one-process run.
molvane_cross_run_test(test_xc_response SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_response.cpp
                       LIBS molvane_xc_test_support molvane_one_electron)

# The kernels on fitted densities and the kernel matrix of the fit functions.
molvane_cross_run_test(test_xc_kernel_fit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_kernel_fit.cpp
                       LIBS molvane_xc_test_support molvane_one_electron)
