# The in-memory four-index array on one process (bench_eri_incore.py runs it beside psi4's
# MintsHelper.ao_eri).
add_executable(bench_eri_incore ${CMAKE_CURRENT_LIST_DIR}/bench_eri_incore.cpp)
target_link_libraries(bench_eri_incore PRIVATE molvane_bench_setup molvane_two_electron)
target_compile_definitions(bench_eri_incore PRIVATE
  MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
  MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
