# The record work of one CCSD iteration on distributed records (run by bench_records.py beside
# numpy).
add_executable(bench_records ${CMAKE_CURRENT_LIST_DIR}/bench_records.cpp)
target_link_libraries(bench_records PRIVATE molvane_correlation)
