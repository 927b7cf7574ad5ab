# Engine libraries: their export list and the test engines that the framework tests load.

# Keeps an engine library's dynamic symbol table to its C exports.
function(zrs_engine_library_exports target)
  set(map ${CMAKE_SOURCE_DIR}/framework/cmake/engine_exports.map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

if(ZRS_TESTS)
  # A small engine that implements the six operations every engine must supply, built as a
  # guarded and as a plain library, so that tests reach every stub of both variants.
  file(GLOB ZRS_TEST_ENGINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_lib/*.cpp)
  foreach(variant IN ITEMS guarded plain)
    if(variant STREQUAL "guarded")
      set(lib test_engine)
    else()
      set(lib test_engine_plain)
    endif()
    zrs_add_shared_library(${lib} ${ZRS_TEST_ENGINE_SOURCES})
    target_link_libraries(${lib} PRIVATE framework)
    target_compile_definitions(${lib} PRIVATE ZRS_TEST_ENGINE_PLAIN=$<BOOL:$<STREQUAL:${variant},plain>>)
    zrs_engine_library_exports(${lib})
    if(TARGET framework_tests)
      add_dependencies(framework_tests ${lib})
    endif()
  endforeach()
endif()

if(TARGET framework_tests)
  target_include_directories(framework_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()

# Concurrency of the engine object, also run under ThreadSanitizer.
zrs_add_test(engine_concurrency_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_concurrency/params_concurrency.cpp
             LIBS framework LABELS tsan)
