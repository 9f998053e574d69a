# The CAS sigma vector and diagonal on many processes (run by bench_casci_sigma.py beside psi4
# detci).
add_executable(bench_casci_sigma ${CMAKE_CURRENT_LIST_DIR}/bench_casci_sigma.cpp)
target_link_libraries(bench_casci_sigma PRIVATE molvane_correlation molvane_bench_setup)

# One sigma step of the excitation-class CI on many processes (run by bench_detci_sigma.py
# beside psi4 detci).
add_executable(bench_detci_sigma ${CMAKE_CURRENT_LIST_DIR}/bench_detci_sigma.cpp)
target_link_libraries(bench_detci_sigma PRIVATE molvane_correlation molvane_bench_setup)
# The excitation-class CI solver on many processes: one product through the store and solves of
# one and three states (run by bench_detci_solve.py beside psi4's detci).
add_executable(bench_detci_solve ${CMAKE_CURRENT_LIST_DIR}/bench_detci_solve.cpp)
target_link_libraries(bench_detci_solve PRIVATE molvane_correlation molvane_bench_setup)
# General CI after a stored-integral RHF on many processes: NT, NII, the matrix and solver times
# (run by bench_gci.py beside psi4's detci).
add_executable(bench_gci ${CMAKE_CURRENT_LIST_DIR}/bench_gci.cpp)
target_link_libraries(bench_gci PRIVATE molvane_correlation molvane_bench_setup molvane_control)
target_compile_definitions(bench_gci PRIVATE MOLVANE_MOLECULES="${CMAKE_CURRENT_LIST_DIR}/data"
                                             MOLVANE_BASIS="${CMAKE_SOURCE_DIR}/data/basis")
