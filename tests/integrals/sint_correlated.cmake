# Stored-integral algebra for the correlated methods: the reference two-particle density written
# in place. On 1, 2 and 3 processes.
molvane_test(test_sint_density SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sint_density.cpp
             LIBS molvane_eri_store_test_support PROCS 1 2 3)
