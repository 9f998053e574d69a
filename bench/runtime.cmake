add_executable(bench_runtime ${CMAKE_CURRENT_LIST_DIR}/bench_runtime.cpp)
target_link_libraries(bench_runtime PRIVATE molvane_runtime)
