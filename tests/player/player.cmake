# Player item, drawer and render strategies.
add_library(zd_player_testhost STATIC PlayerHost.cpp PlayerHost.h)
target_link_libraries(zd_player_testhost PUBLIC zd_playerview zd_testsupport GTest::gtest)

zd_add_test(test_player_host GUI SOURCES test_player_host.cpp
  LIBS zd_player_testhost zd_playerview LABELS player TIMEOUT 60)
zd_add_test(test_player_drawer_loop GUI SOURCES test_drawer_loop.cpp ScriptedPipeline.h
  LIBS zd_playerview zd_render_testutil LABELS player TIMEOUT 30)
zd_add_test(test_player_reconnect GUI SOURCES test_player_reconnect.cpp
  LIBS zd_player_testhost zd_render_testutil LABELS player TIMEOUT 60)
zd_add_test(test_player_drawer_camera GUI SOURCES test_drawer_camera.cpp
  LIBS zd_player_testhost Qt5::Test LABELS player TIMEOUT 30)
zd_add_test(test_player_software_backend GUI SOURCES test_player_software_backend.cpp
  LIBS zd_player_testhost zd_render_testutil LABELS player TIMEOUT 30)
zd_add_test(test_player_gl_version GUI SOURCES test_player_gl_version.cpp
  LIBS zd_player_testhost zd_render_testutil LABELS player TIMEOUT 30)
