find_package(GTest REQUIRED)
include(GoogleTest)

# Shared fixtures (temporary preference store, local servers, fakes).
file(GLOB VELTO_TEST_SUPPORT CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/support/*.cpp ${CMAKE_SOURCE_DIR}/tests/support/*.h)
add_library(velto_test_support STATIC ${VELTO_TEST_SUPPORT})
target_include_directories(velto_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velto_test_support PUBLIC App Qt6::HttpServer Qt6::Test GTest::gtest GTest::gmock)
target_compile_definitions(velto_test_support PUBLIC
  VELTO_BUILD_DIR="${CMAKE_BINARY_DIR}"
  VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VELTO_DEV_PKI_DIR="${VELTO_DEV_PKI_DIR}")

# The fault library a test preloads into itself (support/disk_fault.h): the
# system failing as a full or broken disk does, for the paths a test names.
# Never sanitized: it sits under the sanitizer's own interceptors.
add_library(velto_disk_fault SHARED ${CMAKE_SOURCE_DIR}/tests/support/disk_fault/disk_fault_shim.cpp)
set_target_properties(velto_disk_fault PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_options(velto_disk_fault PRIVATE -fno-sanitize=all)
target_link_options(velto_disk_fault PRIVATE -fno-sanitize=all)
target_link_libraries(velto_disk_fault PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(velto_test_support PUBLIC VELTO_DISK_FAULT_LIBRARY="$<TARGET_FILE:velto_disk_fault>")
add_dependencies(velto_test_support velto_disk_fault)

# One executable per test file. The file name says what kind of test it is:
#   *_test.cpp         unit
#   *_itest.cpp        integration (local servers, processes)
#   *_engine_itest.cpp integration that starts an engine (on a controller
#                      and mixed port of the test's own, never the
#                      application's, so they run side by side)
#   *_uitest.cpp       offscreen widgets
#   *_e2e_test.cpp     app + engine + service + shadowsocks server
file(GLOB_RECURSE VELTO_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/*_itest.cpp ${CMAKE_SOURCE_DIR}/tests/*_uitest.cpp)
list(FILTER VELTO_TEST_FILES EXCLUDE REGEX "/tests/support/")
foreach(file ${VELTO_TEST_FILES})
  get_filename_component(name ${file} NAME_WE)
  get_filename_component(folder ${file} DIRECTORY)
  get_filename_component(folder ${folder} NAME)
  set(target ${folder}_${name})
  add_executable(${target} ${file})
  target_link_libraries(${target} PRIVATE velto_test_support GTest::gtest_main)
  set(label unit)
  if(name MATCHES "_itest$")
    set(label integration)
  elseif(name MATCHES "_uitest$")
    set(label ui)
  elseif(name MATCHES "_e2e_test$")
    set(label e2e)
  endif()
  # A test that hangs is ended here; a sanitized build runs every step
  # several times slower, so its bound is wider.
  set(test_limit 120)
  if(VELTO_SANITIZE)
    set(test_limit 300)
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${folder}."
    # Listing a binary's tests takes milliseconds; a sanitized binary on a heavily loaded
    # machine once took over 30 s to start one.
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${label} ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${test_limit})
  foreach(tool vt_engine velto_dev_service)
    if(TARGET ${tool})
      add_dependencies(${target} ${tool})
    endif()
  endforeach()
endforeach()

# The programs a test starts (the host program, the local service program) run
# against a profile of the test's own (the local service, engine controller and
# nodes on ports it picks), so they run beside ./run.sh and beside another
# suite. That profile library exists only here, under the test tree; a test
# puts it before the build's own on the loader's path of the programs it starts
# (testProfileEnvironment in tests/support/test_environment.h).
set(VELTO_TEST_PROFILE_DIR ${CMAKE_BINARY_DIR}/tests/profile)
add_library(velto_deployment_test SHARED ${CMAKE_SOURCE_DIR}/tests/support/profile/test_deployment_profile.cpp)
set_target_properties(velto_deployment_test PROPERTIES
  OUTPUT_NAME velto_deployment
  LIBRARY_OUTPUT_DIRECTORY ${VELTO_TEST_PROFILE_DIR})
target_compile_definitions(velto_test_support PUBLIC VELTO_TEST_PROFILE_DIR="${VELTO_TEST_PROFILE_DIR}")
add_dependencies(velto_test_support velto_deployment_test)
if(TARGET app_whole_app_e2e_test)
  add_dependencies(app_whole_app_e2e_test velto_client)
endif()
