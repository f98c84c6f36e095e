# Benchmarks of the shared service library's registry and logger.
add_executable(registry_bench ${CMAKE_CURRENT_LIST_DIR}/registry_bench.cpp)
target_link_libraries(registry_bench PRIVATE common_registry benchmark::benchmark)
corvane_warnings(registry_bench)

add_executable(logger_bench ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp)
target_link_libraries(logger_bench PRIVATE common_logger benchmark::benchmark)
corvane_warnings(logger_bench)
