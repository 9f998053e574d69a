# The fitted response kernel on the converged Kohn-Sham SCF; the runs on 2 and 3 processes
# compare their matrices with those of the one-process run.
molvane_cross_run_test(test_resp_kernel SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_resp_kernel.cpp
                       LIBS molvane_properties molvane_control_test_support)
