# Benchmarks of the integral kernels: programs that print figures.
#   bench_boys            Boys function evaluations per second by order range
#   bench_hermite_kernels Hermite cubes per second; the straight-line gather, dot and
#                         contraction kernels (single running sum against four partial sums,
#                         speed and agreement); kern_coulomb_hermite per record pair
#   bench_eri             electron-repulsion integrals and gradients per second against libint2
#                         in the same run (molecules from bench/data
#                         primitive quartets per second by class
add_executable(bench_boys ${CMAKE_CURRENT_LIST_DIR}/bench_boys.cpp)
target_link_libraries(bench_boys PRIVATE molvane_kernels)

add_executable(bench_hermite_kernels ${CMAKE_CURRENT_LIST_DIR}/bench_hermite_kernels.cpp)
target_link_libraries(bench_hermite_kernels PRIVATE molvane_kernels molvane_generated_multi)

# libint2 (Debian libint2-dev, with Eigen) is the reference of bench_eri; without it the
# benchmark is not built.
if(TARGET molvane_libint)
  add_executable(bench_eri ${CMAKE_CURRENT_LIST_DIR}/bench_eri.cpp
                           ${CMAKE_SOURCE_DIR}/tests/integrals/eri_test_support.cpp
                           ${CMAKE_SOURCE_DIR}/tests/integrals/test_atom.cpp)
  target_link_libraries(bench_eri PRIVATE molvane_bench_support molvane_kernels molvane_libint)
  target_compile_definitions(bench_eri PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
endif()
