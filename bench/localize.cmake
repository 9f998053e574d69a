# The Foster-Boys localisation timed in the process on orbitals written by bench_analysis.py
# (psi4's, so that both localisers start from the same set).
add_executable(bench_localize ${CMAKE_CURRENT_LIST_DIR}/bench_localize.cpp)
target_link_libraries(bench_localize PRIVATE molvane_bench_setup molvane_scf molvane_linalg)
