# Integrals transformed to occupied-orbital pairs on P processes (bench_eri_mo_pairs.py runs it
# beside psi4's MintsHelper.mo_eri on as many threads).
add_executable(bench_eri_mo_pairs ${CMAKE_CURRENT_LIST_DIR}/bench_eri_mo_pairs.cpp)
target_link_libraries(bench_eri_mo_pairs PRIVATE molvane_bench_setup molvane_two_electron)
target_compile_definitions(bench_eri_mo_pairs PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
