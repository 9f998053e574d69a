# Force field: mm_evaluate on water clusters of 1 000 to 16 000 atoms with and without the
# Hessian, and 1 000 dynamics steps of 3 000 atoms; --obenergy times Open Babel's MMFF94 energy
# (obenergy, Debian openbabel) on the same structures.
add_executable(bench_mm ${CMAKE_CURRENT_LIST_DIR}/bench_mm.cpp)
target_link_libraries(bench_mm PRIVATE molvane_bench_support molvane_semiempirical molvane_runtime)
