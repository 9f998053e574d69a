# Benchmark of the fit metric:
#   bench_fit_metric   fit2c_metric on one core against libint2's two-centre engine over the
#                      same shell pairs, and fit2c_metric_gradient / fit2c_metric_apply on the
#                      processes of the run (libint2's two-centre first derivatives on one core
#                      beside them); caffeine, cholesterol and carotene with the universal J-fit
#                      set of def2-SVP; run it under mpiexec -n 1, 2, 4, 8
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
if(TARGET molvane_libint)
  add_executable(bench_fit_metric ${CMAKE_CURRENT_LIST_DIR}/bench_fit_metric.cpp)
  target_link_libraries(bench_fit_metric PRIVATE molvane_bench_setup molvane_two_electron molvane_control
                        molvane_libint)
  target_compile_definitions(bench_fit_metric PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
endif()
