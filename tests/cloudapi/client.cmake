# The cloud clients against the simulated cloud service. Their worker-thread
# tests stay clean under ThreadSanitizer:
#   cmake -B build-tsan -DZD_TSAN=ON && cmake --build build-tsan --target test_cloud_client
#   TSAN_OPTIONS=suppressions=<repo>/tests/cloudapi/tsan-cloud.supp build-tsan/tests/bin/test_cloud_client
foreach(t cloud_client cloud_methods cloud_poller cloud_fota cloud_hostile simcloud_program)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_${t}.cpp)
    zd_add_test(test_${t} SOURCES test_${t}.cpp CloudTestKit.h HostilePeer.h
      LIBS zd_cloudapi zd_simcloud Qt5::Network LABELS cloud TIMEOUT 120)
  endif()
endforeach()
if(TARGET test_simcloud_program)
  add_dependencies(test_simcloud_program zd-simcloud)
endif()
