# The player view: the QML item, its drawer and the camera control. Apart
# from zd_player because it draws through the render strategies, which use
# zd_player's event records themselves.
zd_add_library(zd_playerview
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/PlaybackPipeline.cpp ${CMAKE_CURRENT_LIST_DIR}/PlaybackPipeline.h
    ${CMAKE_CURRENT_LIST_DIR}/GLDrawer.cpp ${CMAKE_CURRENT_LIST_DIR}/GLDrawer.h
    ${CMAKE_CURRENT_LIST_DIR}/GLDrawerCamera.cpp
    ${CMAKE_CURRENT_LIST_DIR}/GLItem.cpp ${CMAKE_CURRENT_LIST_DIR}/GLItem.h
  LIBS zd_player zd_render_strategies zd_render zd_media zd_lensdetect zd_core
       Qt5::Quick Qt5::Qml Qt5::Concurrent zd::ffmpeg)
