# Benchmark of the fitted-Coulomb gradient and the potential at points:
#   bench_fit_gradient   int3c_coulomb_fit_gradient_b beside int3c_coulomb_fit_rhs on the
#                        processes of the run (caffeine, def2-SVP with the universal J-fit set),
#                        libint2's contracted three-centre derivatives on one process, the
#                        potential at 10,000 points; run it under mpiexec -n 1, 2, 4, 8
if(TARGET molvane_libint)
  add_executable(bench_fit_gradient ${CMAKE_CURRENT_LIST_DIR}/bench_fit_gradient.cpp)
  target_link_libraries(bench_fit_gradient PRIVATE molvane_bench_setup molvane_one_electron
                        molvane_control molvane_libint)
  target_compile_definitions(bench_fit_gradient PRIVATE
    MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
    MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
endif()
