# Every dependency comes from Debian's packages (scripts/install-deps.sh).
find_package(Qt5 5.15 REQUIRED COMPONENTS
  Core Gui Widgets Quick Qml Network Multimedia Xml OpenGL Concurrent Test QuickTest)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswscale libswresample)
add_library(zd::ffmpeg ALIAS PkgConfig::FFMPEG)
# The filter library is loaded when the sound first needs it
# (media/FilterLibrary): its headers only, never linked.
pkg_check_modules(FFMPEG_FILTER REQUIRED libavfilter)
add_library(zd_ffmpeg_filter_headers INTERFACE)
target_include_directories(zd_ffmpeg_filter_headers SYSTEM INTERFACE ${FFMPEG_FILTER_INCLUDE_DIRS})
add_library(zd::ffmpeg_filter_headers ALIAS zd_ffmpeg_filter_headers)

find_package(Protobuf REQUIRED)

# Debian ships OpenCV's CMake package only with the meta package that pulls in
# half a gigabyte of unrelated modules; the module packages are enough here.
set(ZD_OPENCV_MODULES core imgproc imgcodecs features2d flann objdetect calib3d)
find_path(ZD_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
add_library(zd_opencv INTERFACE)
target_include_directories(zd_opencv SYSTEM INTERFACE ${ZD_OPENCV_INCLUDE})
foreach(m IN LISTS ZD_OPENCV_MODULES)
  find_library(ZD_OPENCV_${m} NAMES opencv_${m} REQUIRED)
  target_link_libraries(zd_opencv INTERFACE ${ZD_OPENCV_${m}})
endforeach()
add_library(zd::opencv ALIAS zd_opencv)

find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(pugixml REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
add_library(zd::libzip ALIAS PkgConfig::LIBZIP)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
add_library(zd::exiv2 ALIAS PkgConfig::EXIV2)
find_package(OpenGL REQUIRED)
find_package(X11 REQUIRED)

if(ZD_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
