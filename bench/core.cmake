# Loading 16 MB configuration documents of every shape against xmllint.
add_executable(bench_config_load ${CMAKE_CURRENT_LIST_DIR}/bench_config_load.cpp)
target_link_libraries(bench_config_load PRIVATE zd_bench_support zd_core Qt5::Core)
set_target_properties(bench_config_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
