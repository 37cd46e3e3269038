# Player item, drawer and render strategies.
add_library(zd_player_testhost STATIC PlayerHost.cpp PlayerHost.h)
target_link_libraries(zd_player_testhost PUBLIC zd_playerview zd_cameraplayer zd_testsupport GTest::gtest)

# zd_player_host_test(<name> SOURCES ... LIBS ... [TIMEOUT s])
# Tests of the item in a window run twice: on the basic render loop that the
# test environment sets, and on the threaded loop the program itself runs
# (tests named "....threaded"). Their one label, "player_tsan", is matched by
# both `ctest -L player` and `ctest -L tsan` (labels are regular expressions;
# a second label cannot be passed through test discovery): their threads are
# meant to stay clean under ThreadSanitizer (-DZD_TSAN=ON).
function(zd_player_host_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zd_test_main_gui ${A_LIBS} zd_testsupport GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/bin)
  foreach(loop basic threaded)
    set(suffix "")
    if(loop STREQUAL "threaded")
      set(suffix ".threaded")
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "-*Child.*"
      DISCOVERY_TIMEOUT 30
      TEST_SUFFIX "${suffix}"
      PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS player_tsan ENVIRONMENT "QSG_RENDER_LOOP=${loop}")
  endforeach()
endfunction()

zd_player_host_test(test_player_host SOURCES test_player_host.cpp
  LIBS zd_player_testhost zd_playerview TIMEOUT 60)
zd_player_host_test(test_player_render_thread SOURCES test_player_render_thread.cpp
  LIBS zd_player_testhost zd_render_testutil TIMEOUT 90)
zd_add_test(test_player_drawer_loop GUI SOURCES test_drawer_loop.cpp ScriptedPipeline.h
  LIBS zd_playerview zd_render_testutil LABELS player TIMEOUT 30)
zd_player_host_test(test_player_reconnect SOURCES test_player_reconnect.cpp
  LIBS zd_player_testhost zd_render_testutil TIMEOUT 60)
zd_player_host_test(test_player_drawer_camera SOURCES test_drawer_camera.cpp
  LIBS zd_player_testhost Qt5::Test TIMEOUT 30)
zd_player_host_test(test_player_software_backend SOURCES test_player_software_backend.cpp
  LIBS zd_player_testhost zd_render_testutil TIMEOUT 30)
zd_player_host_test(test_player_gl_version SOURCES test_player_gl_version.cpp
  LIBS zd_player_testhost zd_render_testutil TIMEOUT 30)
zd_player_host_test(test_player_storms SOURCES test_player_storms.cpp
  LIBS zd_player_testhost zd_render_testutil TIMEOUT 90)
zd_player_host_test(test_player_views SOURCES test_player_views.cpp
  LIBS zd_player_testhost zd_render_testutil Qt5::Test TIMEOUT 90)
zd_player_host_test(test_player_capture SOURCES test_player_capture.cpp
  LIBS zd_player_testhost zd_render_testutil TIMEOUT 180)
# A 4K conversion and a dozen ffmpeg comparisons in one test, on a loaded
# machine.
zd_player_host_test(test_player_sectors SOURCES test_player_sectors.cpp
  LIBS zd_player_testhost zd_render_testutil TIMEOUT 600)
target_compile_definitions(test_player_sectors PRIVATE ZD_SEI_WRITER="$<TARGET_FILE:zd-sei-writer>")
add_dependencies(test_player_sectors zd-sei-writer)
zd_player_host_test(test_lens_detection_play SOURCES test_lens_detection_play.cpp
  LIBS zd_player_testhost zd_cameraplayer zd_lens_fixtures TIMEOUT 240)
add_dependencies(test_lens_detection_play zd_demo_media)
# The seam a two-lens view settles on while it plays, against reading each
# set's stripes back at once on the same picture.
zd_player_host_test(test_player_seam SOURCES test_player_seam.cpp
  LIBS zd_player_testhost zd_stitching_live TIMEOUT 420)
target_compile_definitions(test_player_seam PRIVATE ZD_SEI_WRITER="$<TARGET_FILE:zd-sei-writer>")
add_dependencies(test_player_seam zd-sei-writer)
