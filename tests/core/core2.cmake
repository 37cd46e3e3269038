# Core configuration II: persistence, paths, UI utilities, view math, HTTP
# helper, configuration download.

# The loopback HTTP server of the tests; reusable by any test folder.
if(NOT TARGET zd_test_http_server)
  add_library(zd_test_http_server STATIC
    ${PROJECT_SOURCE_DIR}/tests/support/HttpTestServer.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/HttpTestServer.h)
  target_include_directories(zd_test_http_server PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zd_test_http_server PUBLIC Qt5::Core Qt5::Network)
endif()

zd_add_test(test_core_view_math
  SOURCES test_view_math.cpp
  LIBS zd_core
  TIMEOUT 30)
zd_add_test(test_core_network
  SOURCES test_network.cpp
  LIBS zd_core zd_test_http_server
  TIMEOUT 60)
zd_add_test(test_core_persistence
  SOURCES test_config_persistence.cpp StoreFixture.h
  LIBS zd_core
  TIMEOUT 60)
zd_add_test(test_core_utils_paths GUI
  SOURCES test_utils_paths.cpp StoreFixture.h
  LIBS zd_app zd_core Qt5::Qml Qt5::Quick
  TIMEOUT 60)
zd_add_test(test_core_config_download
  SOURCES test_config_download.cpp StoreFixture.h
  LIBS zd_core zd_test_http_server Qt5::Test
  TIMEOUT 60)
