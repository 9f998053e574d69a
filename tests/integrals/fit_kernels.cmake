# Fitting records and fitting-atom lists, the kernels against point charges, fitting functions
# and pair lists, and the pair-density and matrix transforms: closed forms, adjointness, finite
# differences, an extended-precision three-index reference, and libint2 where it is installed.
add_library(molvane_fit_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/fit_test_support.cpp
            ${CMAKE_CURRENT_LIST_DIR}/test_atom.cpp)
target_link_libraries(molvane_fit_test_support PUBLIC molvane_kernels GTest::gtest)
target_compile_definitions(molvane_fit_test_support
  PRIVATE MOLVANE_FIT_BASIS="${CMAKE_SOURCE_DIR}/data/basis")

molvane_test(test_fit_kernels
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fit_records.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_kern_fit_pairs.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_kern_charges.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_pair_transforms.cpp
  LIBS molvane_fit_test_support molvane_kernels PROCS 1)
# Helpers of the same names as the other files' (compiled alone).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/test_pair_transforms.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# Conventions against libint2 (Debian libint2-dev with Eigen, installed by
# scripts/install-deps.sh); not built where the library is missing (see CMakeLists.txt).
if(TARGET molvane_libint)
  molvane_test(test_fit_libint SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_fit_libint.cpp
               LIBS molvane_fit_test_support molvane_kernels molvane_libint PROCS 1)
endif()
