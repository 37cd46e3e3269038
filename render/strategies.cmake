# Render strategies: how a drawer's frames become a view (flat picture, two
# lens hemispheres, sectors). Apart from zd_render because they call the seam
# correction and lens detection interfaces.
zd_add_library(zd_render_strategies
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/RenderController.cpp ${CMAKE_CURRENT_LIST_DIR}/RenderController.h
    ${CMAKE_CURRENT_LIST_DIR}/PlainRenderController.cpp ${CMAKE_CURRENT_LIST_DIR}/PlainRenderController.h
    ${CMAKE_CURRENT_LIST_DIR}/SemispheresRenderController.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SemispheresRenderController.h
    ${CMAKE_CURRENT_LIST_DIR}/CylinderRenderController.cpp ${CMAKE_CURRENT_LIST_DIR}/CylinderRenderController.h
    ${CMAKE_CURRENT_LIST_DIR}/FramebufferRenderController.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FramebufferRenderController.h
    ${CMAKE_CURRENT_LIST_DIR}/OculusRenderController.cpp ${CMAKE_CURRENT_LIST_DIR}/OculusRenderController.h
    ${CMAKE_CURRENT_LIST_DIR}/SemispheresUnwarpRenderController.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SemispheresUnwarpRenderController.h
    ${CMAKE_CURRENT_LIST_DIR}/PlaneRenderControllers.cpp ${CMAKE_CURRENT_LIST_DIR}/PlaneRenderControllers.h
    ${CMAKE_CURRENT_LIST_DIR}/SectorsRenderController.cpp ${CMAKE_CURRENT_LIST_DIR}/SectorsRenderController.h
  LIBS zd_render zd_stitching zd_stitching_sectors zd_lensdetect zd_core zd_events zd_media_encoder Qt5::Concurrent zd::ffmpeg)
