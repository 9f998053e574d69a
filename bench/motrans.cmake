# Benchmark of the AO-to-MO transformation of the correlated methods:
#   bench_motrans   on P processes (mpiexec -n P) for benzene/cc-pVDZ with 6 frozen core
#                   orbitals: motrans_closed at levels 3 and 4 with every step timer, the MP2 sum
#                   from ci.Rvvoo, one AO ladder pass over all occupied pairs beside the MO ladder
#                   cc_term_XabcdYcdij on the same amplitudes, the pool, store and resident
#                   high-water marks per process; --open: the radical cation, UHF, motrans_open at
#                   level 4 and the UMP2 sum; --sizes NODES: what the records need.
#                   bench_motrans.py runs it beside psi4's conventional MP2.
add_executable(bench_motrans ${CMAKE_CURRENT_LIST_DIR}/bench_motrans.cpp)
target_link_libraries(bench_motrans PRIVATE molvane_bench_setup molvane_correlation
                      molvane_control)
target_compile_definitions(bench_motrans PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
