# The engine supervisor: kestrelon_engine, its test, and the small stand-in
# engine that the test launches.
add_library(kestrelon_engine STATIC ${CMAKE_CURRENT_SOURCE_DIR}/singbox_manager.cc)
target_link_libraries(kestrelon_engine PUBLIC kestrelon_platform kestrelon_base Threads::Threads)
kestrelon_thread_safety_check(kestrelon_engine)
if(TARGET kestrelon_engine_config)
  target_link_libraries(kestrelon_engine PUBLIC kestrelon_engine_config)
endif()

# The test and its child use POSIX signals and /proc.
if(KESTRELON_BUILD_TESTS AND NOT WIN32)
  add_executable(kestrelon_test_engine_child ${CMAKE_CURRENT_SOURCE_DIR}/testdata/test_engine_child.cc)
  kestrelon_test(engine_singbox_manager_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/singbox_manager_test.cc
    LIBS kestrelon_engine kestrelon_test_support)
  add_dependencies(engine_singbox_manager_test kestrelon_test_engine_child)
  target_compile_definitions(engine_singbox_manager_test PRIVATE
    KESTRELON_TEST_ENGINE_CHILD="$<TARGET_FILE:kestrelon_test_engine_child>")
endif()
