# Render strategies: how a drawer's frames become a view (flat picture, two
# lens hemispheres). Apart from zd_render because they call the seam
# correction and lens detection interfaces, which live here beside them: the
# implementations sit on the floors above (stitching/, lensdetect/) and
# install themselves through the interfaces' factories.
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
    ${CMAKE_CURRENT_LIST_DIR}/DynamicStitchCorrector2.cpp ${CMAKE_CURRENT_LIST_DIR}/DynamicStitchCorrector2.h
    ${CMAKE_CURRENT_LIST_DIR}/ProfileDetector.cpp ${CMAKE_CURRENT_LIST_DIR}/ProfileDetector.h
  LIBS zd_render zd_core zd_events zd_media_encoder Qt5::Concurrent zd::ffmpeg)
