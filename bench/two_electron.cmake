# Benchmark of the two-electron integral step: program that prints figures.
#   bench_two_electron   two_electron_integrals on P processes (mpiexec -n P) for water/cc-pVTZ,
#                        benzene/cc-pVDZ and caffeine/cc-pVDZ: wall time, stored integrals per
#                        second per process, MB/s written, sparsity, plan balance, the share of
#                        list builds, and libint2's rate on the same screened quartets
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
if(TARGET molvane_libint)
  add_executable(bench_two_electron ${CMAKE_CURRENT_LIST_DIR}/bench_two_electron.cpp)
  target_link_libraries(bench_two_electron PRIVATE molvane_bench_setup molvane_two_electron molvane_control
                        molvane_libint)
  target_compile_definitions(bench_two_electron PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
endif()
