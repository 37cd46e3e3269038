zd_add_test(test_render_strategies GUI SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_strategies.cpp
  LIBS zd_render_strategies zd_render_testutil zd::ffmpeg LABELS render TIMEOUT 60)
zd_add_test(test_render_equirect_peer GUI SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_equirect_peer.cpp
  LIBS zd_render_strategies zd_render zd_render_testutil zd::ffmpeg LABELS render TIMEOUT 120)
zd_add_test(test_render_view_strategies GUI SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_view_strategies.cpp
  LIBS zd_render_strategies zd_render zd_render_testutil zd::ffmpeg LABELS render TIMEOUT 120)
zd_add_test(test_render_framebuffers GUI SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_framebuffers.cpp
  LIBS zd_render_strategies zd_render zd_render_testutil zd::ffmpeg LABELS render TIMEOUT 120)
