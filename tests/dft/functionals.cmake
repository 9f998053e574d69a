# Exchange-correlation functional library. libxc (Debian libxc-dev) is the
# reference of test_xc_libxc and is linked into the tests only.
molvane_test(test_xc_evaluate SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_evaluate.cpp
             LIBS molvane_xc PROCS 1)
molvane_test(test_xc_contract SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_contract.cpp
             LIBS molvane_xc PROCS 1)
molvane_test(test_xc_libxc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_libxc.cpp
             LIBS molvane_xc xc PROCS 1)
molvane_test(test_xc_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_xc_model.cpp
             LIBS molvane_xc PROCS 1)
