# Benchmark of the fitted-Coulomb kernels:
#   bench_fit   the fitted-Coulomb work as the SCF does it (pair densities to fit vectors with
#               the far-field switch, fit coefficients back to the Coulomb matrix) for benzene
#               and caffeine with def2-SVP and the universal J-fit set, against libint2's
#               three-centre integrals in the same run
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
if(TARGET molvane_libint AND TARGET molvane_fit_test_support)
  add_executable(bench_fit ${CMAKE_CURRENT_LIST_DIR}/bench_fit.cpp)
  target_link_libraries(bench_fit PRIVATE molvane_bench_support molvane_fit_test_support molvane_kernels
                        molvane_libint)
  target_compile_definitions(bench_fit PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data")
endif()
