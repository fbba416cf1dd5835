# The engine's configuration text (pure functions, no OS calls).
add_library(kestrelon_engine_config STATIC ${CMAKE_CURRENT_LIST_DIR}/tune_config.cc)
target_link_libraries(kestrelon_engine_config PUBLIC kestrelon_base nlohmann_json::nlohmann_json)

if(KESTRELON_BUILD_TESTS)
  kestrelon_test(engine_tune_config_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tune_config_test.cc
    LIBS kestrelon_engine_config nlohmann_json::nlohmann_json)
endif()
