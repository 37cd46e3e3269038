# LAN scan of a /24 in a network namespace of its own against nmap.
add_executable(bench_lan_scan bench_lan_scan.cpp)
target_link_libraries(bench_lan_scan PRIVATE zd_bench_support zd_devices zd_netns)
target_compile_definitions(bench_lan_scan PRIVATE ZD_SIMCAM="$<TARGET_FILE:zd-simcam>")
set_target_properties(bench_lan_scan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
add_dependencies(bench_lan_scan zd-simcam)

# Preview pictures of 10 simulated cameras against a Python client doing the
# same work.
add_executable(bench_previews bench_previews.cpp)
target_link_libraries(bench_previews PRIVATE zd_bench_support zd_camapi zd_simcam Qt5::Gui)
zd_bench_python_camera_peer(bench_previews)
set_target_properties(bench_previews PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
