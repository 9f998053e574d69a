# Benchmark of the Coulomb and exchange builds: program that prints figures.
#   bench_jk   on P processes (mpiexec -n P) for benzene and caffeine/cc-pVDZ: sint_jk_separate
#              against a plain read of the record, sint_fock_direct and
#              eri_coulomb_matrix_direct against a libint2 direct J/K build with the same
#              screening, eri_grad_direct against libint2 first derivatives, and the share of the
#              inner pair lists in the direct build
# libint2 (Debian libint2-dev, with Eigen) is the reference; without it the benchmark is not
# built.
if(TARGET molvane_libint)
  add_executable(bench_jk ${CMAKE_CURRENT_LIST_DIR}/bench_jk.cpp)
  target_link_libraries(bench_jk PRIVATE molvane_bench_setup molvane_two_electron molvane_control
                        molvane_libint)
  target_compile_definitions(bench_jk PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
endif()
