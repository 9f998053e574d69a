# The fitted response kernel for 1 to 20 trial densities after the Kohn-Sham SCF of caffeine
# (bench_resp_kernel), and TDDFT end to end beside psi4 (bench_tddft.py).
add_executable(bench_resp_kernel ${CMAKE_CURRENT_LIST_DIR}/bench_resp_kernel.cpp)
target_link_libraries(bench_resp_kernel PRIVATE molvane_bench_setup molvane_properties
                                                molvane_control)
target_compile_definitions(bench_resp_kernel PRIVATE MOLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           MOLVANE_BENCH_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
