# Camera-list round trip of the cloud REST client against libcurl, both
# against the simulated cloud in a process of its own.
if(TARGET zd_simcloud)
  add_executable(bench_cloud_list ${CMAKE_CURRENT_LIST_DIR}/bench_cloud_list.cpp)
  target_link_libraries(bench_cloud_list PRIVATE zd_bench_support zd_cloudapi zd_simcloud CURL::libcurl Qt5::Network)
  add_dependencies(bench_cloud_list zd-simcloud)
  set_target_properties(bench_cloud_list PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
