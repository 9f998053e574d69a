# Benchmark of the fit metric:
#   bench_fit_metric   fit2c_metric on one core against libint2's two-centre engine over the
#                      same shell pairs, and fit2c_metric_gradient / fit2c_metric_apply on the
#                      processes of the run (libint2's two-centre first derivatives on one core
#                      beside them); caffeine, cholesterol and carotene with the universal J-fit
#                      set of def2-SVP; run it under mpiexec -n 1, 2, 4, 8
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
find_library(MOLVANE_METRIC_LIBINT2 int2)
find_path(MOLVANE_METRIC_LIBINT2_INCLUDE libint2.hpp)
find_path(MOLVANE_METRIC_EIGEN3_INCLUDE Eigen/Core PATH_SUFFIXES eigen3)
if(MOLVANE_METRIC_LIBINT2 AND MOLVANE_METRIC_LIBINT2_INCLUDE AND MOLVANE_METRIC_EIGEN3_INCLUDE)
  add_executable(bench_fit_metric ${CMAKE_CURRENT_LIST_DIR}/bench_fit_metric.cpp)
  target_include_directories(bench_fit_metric SYSTEM PRIVATE ${MOLVANE_METRIC_LIBINT2_INCLUDE}
                             ${MOLVANE_METRIC_LIBINT2_INCLUDE}/libint2
                             ${MOLVANE_METRIC_EIGEN3_INCLUDE})
  target_link_libraries(bench_fit_metric PRIVATE molvane_bench_setup molvane_two_electron molvane_control
                        ${MOLVANE_METRIC_LIBINT2})
  target_compile_definitions(bench_fit_metric PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
endif()
