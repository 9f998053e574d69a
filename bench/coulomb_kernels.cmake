# Benchmark of the contracted Coulomb kernels:
#   bench_coulomb   three-index (bc|k) and two-centre (k|l) integrals per second for benzene and
#                   caffeine with def2-SVP and the universal J-fit set (kern_ri3c_triplet,
#                   kern_coulomb2c_deriv with and without first derivatives, kern_fit_metric_block)
#                   against libint2 in the same run
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
find_library(MOLVANE_COULOMB_LIBINT2 int2)
find_path(MOLVANE_COULOMB_LIBINT2_INCLUDE libint2.hpp)
find_path(MOLVANE_COULOMB_EIGEN3_INCLUDE Eigen/Core PATH_SUFFIXES eigen3)
if(MOLVANE_COULOMB_LIBINT2 AND MOLVANE_COULOMB_LIBINT2_INCLUDE AND MOLVANE_COULOMB_EIGEN3_INCLUDE
   AND TARGET molvane_fit_test_support)
  add_executable(bench_coulomb ${CMAKE_CURRENT_LIST_DIR}/bench_coulomb.cpp)
  target_include_directories(bench_coulomb SYSTEM PRIVATE ${MOLVANE_COULOMB_LIBINT2_INCLUDE}
                             ${MOLVANE_COULOMB_LIBINT2_INCLUDE}/libint2
                             ${MOLVANE_COULOMB_EIGEN3_INCLUDE})
  target_link_libraries(bench_coulomb PRIVATE molvane_bench_support molvane_fit_test_support molvane_kernels
                        ${MOLVANE_COULOMB_LIBINT2})
  target_compile_definitions(bench_coulomb PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data")
endif()
