# Benchmark of the core-potential integrals:
#   bench_ecp   matrix and gradient of the def2 potentials (triiodobenzene, def2-SVP) beside
#               S + T + V of the same molecule; run it under mpiexec -n 1, 2, 4, 8
add_executable(bench_ecp ${CMAKE_CURRENT_LIST_DIR}/bench_ecp.cpp)
target_link_libraries(bench_ecp PRIVATE molvane_bench_setup molvane_one_electron molvane_control)
target_compile_definitions(bench_ecp PRIVATE MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
