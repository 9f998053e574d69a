# The response subspace solvers against a plain read of their records.
add_executable(bench_resp_solvers ${CMAKE_CURRENT_LIST_DIR}/bench_resp_solvers.cpp)
target_link_libraries(bench_resp_solvers PRIVATE molvane_properties)
