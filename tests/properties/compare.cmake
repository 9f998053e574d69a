# The COMPARE task: density groups and the comparison, and against libint2's four-centre
# integrals where the library is installed.
molvane_test(test_prop_compare SOURCES test_prop_compare.cpp
             LIBS molvane_properties molvane_eri_store_test_support PROCS 1 3)
find_library(MOLVANE_TEST_LIBINT2 int2)
find_path(MOLVANE_TEST_LIBINT2_INCLUDE libint2.hpp)
find_path(MOLVANE_TEST_EIGEN3_INCLUDE Eigen/Core PATH_SUFFIXES eigen3)
if(MOLVANE_TEST_LIBINT2 AND MOLVANE_TEST_LIBINT2_INCLUDE AND MOLVANE_TEST_EIGEN3_INCLUDE)
  molvane_test(test_prop_compare_libint SOURCES test_prop_compare_libint.cpp
               LIBS molvane_properties molvane_eri_store_test_support ${MOLVANE_TEST_LIBINT2}
               PROCS 1 3)
  target_include_directories(test_prop_compare_libint SYSTEM PRIVATE
    ${MOLVANE_TEST_LIBINT2_INCLUDE} ${MOLVANE_TEST_LIBINT2_INCLUDE}/libint2
    ${MOLVANE_TEST_EIGEN3_INCLUDE})
endif()
