# Benchmark of the drivers over atom-pair lists:
#   bench_pair_drivers   the nuclear-attraction matrix on one core and one fit-vector plus one
#                        Coulomb-matrix build on the processes of the run (caffeine and
#                        cholesterol, def2-SVP with the universal J-fit set), against libint2
#                        in the same run; run it under mpiexec -n 1, 2, 4, 8
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
if(TARGET molvane_libint)
  add_executable(bench_pair_drivers ${CMAKE_CURRENT_LIST_DIR}/bench_pair_drivers.cpp)
  target_link_libraries(bench_pair_drivers PRIVATE molvane_bench_setup molvane_one_electron molvane_control
                        molvane_libint)
  target_compile_definitions(bench_pair_drivers PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
endif()
