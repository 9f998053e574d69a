# Benchmark of the contracted Coulomb kernels:
#   bench_coulomb   three-index (bc|k) and two-centre (k|l) integrals per second for benzene and
#                   caffeine with def2-SVP and the universal J-fit set (kern_ri3c_triplet,
#                   kern_coulomb2c_deriv with and without first derivatives, kern_fit_metric_block)
#                   against libint2 in the same run
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
if(TARGET molvane_libint AND TARGET molvane_fit_test_support)
  add_executable(bench_coulomb ${CMAKE_CURRENT_LIST_DIR}/bench_coulomb.cpp)
  target_link_libraries(bench_coulomb PRIVATE molvane_bench_support molvane_fit_test_support molvane_kernels
                        molvane_libint)
  target_compile_definitions(bench_coulomb PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data")
endif()
