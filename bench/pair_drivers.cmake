# Benchmark of the drivers over atom-pair lists:
#   bench_pair_drivers   the nuclear-attraction matrix on one core and one fit-vector plus one
#                        Coulomb-matrix build on the processes of the run (caffeine and
#                        cholesterol, def2-SVP with the universal J-fit set), against libint2
#                        in the same run; run it under mpiexec -n 1, 2, 4, 8
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
find_library(MOLVANE_PAIR_LIBINT2 int2)
find_path(MOLVANE_PAIR_LIBINT2_INCLUDE libint2.hpp)
find_path(MOLVANE_PAIR_EIGEN3_INCLUDE Eigen/Core PATH_SUFFIXES eigen3)
if(MOLVANE_PAIR_LIBINT2 AND MOLVANE_PAIR_LIBINT2_INCLUDE AND MOLVANE_PAIR_EIGEN3_INCLUDE)
  add_executable(bench_pair_drivers ${CMAKE_CURRENT_LIST_DIR}/bench_pair_drivers.cpp)
  target_include_directories(bench_pair_drivers SYSTEM PRIVATE ${MOLVANE_PAIR_LIBINT2_INCLUDE}
                             ${MOLVANE_PAIR_LIBINT2_INCLUDE}/libint2 ${MOLVANE_PAIR_EIGEN3_INCLUDE})
  target_link_libraries(bench_pair_drivers PRIVATE molvane_bench_setup molvane_one_electron molvane_control
                        ${MOLVANE_PAIR_LIBINT2})
  target_compile_definitions(bench_pair_drivers PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
endif()
