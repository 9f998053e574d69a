# One pass of the closed-shell amplitude residuals against one pass of their response residuals
# (E1(CCSD), E1(CCD)) on synthetic records of a given size (run by bench_cc_response.py).
add_executable(bench_cc_response ${CMAKE_CURRENT_LIST_DIR}/bench_cc_response.cpp)
target_link_libraries(bench_cc_response PRIVATE molvane_correlation)
