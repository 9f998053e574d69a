# The grid and the exchange-correlation integration of one Kohn-Sham SCF (adaptive
# construction, point weights, fit-route and matrix-route XC passes) for benzene and caffeine
# with def2-SVP and its J-fitting basis; bench/run_xc_integration.sh runs it on 1, 2, 4 and 8
# processes.
add_executable(bench_xc_integration ${CMAKE_CURRENT_LIST_DIR}/bench_xc_integration.cpp)
target_link_libraries(bench_xc_integration PRIVATE molvane_bench_setup molvane_xc_integration molvane_scf
                                                   molvane_control)
target_compile_definitions(bench_xc_integration PRIVATE MOLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           MOLVANE_BENCH_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
