# The engine's configuration text (pure functions, no OS calls).
add_library(kestrelon_engine_config STATIC ${CMAKE_CURRENT_LIST_DIR}/tune_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/traffic_answer_stream.cc ${CMAKE_CURRENT_LIST_DIR}/traffic_answer_skim.cc
  ${CMAKE_CURRENT_LIST_DIR}/traffic_stream.cc)
target_link_libraries(kestrelon_engine_config PUBLIC kestrelon_base nlohmann_json::nlohmann_json)

if(KESTRELON_BUILD_TESTS)
  kestrelon_test(engine_tune_config_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tune_config_test.cc
    LIBS kestrelon_engine_config nlohmann_json::nlohmann_json)
  # The stream reader checked against the whole-body reader of the tests.
  kestrelon_test(engine_traffic_answer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/traffic_answer_test.cc
    LIBS kestrelon_engine_config kestrelon_traffic_answer_reader)
  kestrelon_test(engine_traffic_stream_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/traffic_stream_test.cc
    LIBS kestrelon_engine_config)
endif()

# The holding engine's configuration (pure functions).
target_sources(kestrelon_engine_config PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hold_config.cc)
if(KESTRELON_BUILD_TESTS)
  kestrelon_test(engine_hold_config_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hold_config_test.cc
    LIBS kestrelon_engine_config nlohmann_json::nlohmann_json)
endif()
