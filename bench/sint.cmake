# Benchmark of the stored-integral algebra of the correlated methods: program that prints
# figures, and the script that runs it beside psi4.
#   bench_sint      on P processes (mpiexec -n P) for benzene/cc-pVDZ and its 21 occupied
#                   orbitals: sint_transform_nnnj and sint_transform_second (passes over the
#                   record, GB/s streamed, the sums onto the owners), two_electron_gradient of the
#                   filled record against eri_grad_direct
#   bench_sint.py   runs it on 1, 2, 4 and 8 processes with psi4 1.3.2
#                   MintsHelper.mo_eri(Cocc, C, Cocc, C) on as many threads
add_executable(bench_sint ${CMAKE_CURRENT_LIST_DIR}/bench_sint.cpp)
target_link_libraries(bench_sint PRIVATE molvane_bench_setup molvane_two_electron molvane_control)
target_compile_definitions(bench_sint PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
