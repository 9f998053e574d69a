# Benchmark of the one-electron integrals: program that prints figures.
#   bench_one_electron   overlap and kinetic-energy matrices per second against libint2's
#                        one-body engine in the same run (caffeine and cholesterol, def2-SVP)
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
if(TARGET molvane_libint)
  add_executable(bench_one_electron ${CMAKE_CURRENT_LIST_DIR}/bench_one_electron.cpp)
  target_link_libraries(bench_one_electron PRIVATE molvane_bench_setup molvane_one_electron molvane_control
                        molvane_libint)
  target_compile_definitions(bench_one_electron PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
endif()
