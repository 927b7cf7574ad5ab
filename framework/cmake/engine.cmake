# Engine libraries: the one helper that builds a library of the engine half, and the test
# engines that the framework tests load.

# A library of the engine half (an engine library, signhub, a test engine): the framework linked
# in, its Windows-era name kept, and only its flat C exports in the dynamic symbol table.
# zrs_add_engine_library(<name> SOURCES ... [LIBS ...] [DEFINITIONS ...] [EXPORT_MAP <version script>])
function(zrs_add_engine_library name)
  cmake_parse_arguments(E "" "EXPORT_MAP" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  zrs_add_shared_library(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE framework ${E_LIBS})
  if(E_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${E_DEFINITIONS})
  endif()
  if(NOT E_EXPORT_MAP)
    set(E_EXPORT_MAP ${ZRS_ENGINE_EXPORTS_MAP})
  endif()
  target_link_options(${name} PRIVATE -Wl,--version-script=${E_EXPORT_MAP})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${E_EXPORT_MAP})
endfunction()
set(ZRS_ENGINE_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/engine_exports.map CACHE INTERNAL "")

if(ZRS_TESTS)
  # A small engine that implements the six operations every engine must supply, built as a
  # guarded and as a plain library, so that tests reach every stub of both variants.
  file(GLOB ZRS_TEST_ENGINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/engine_lib/*.cpp)
  set(ZRS_TEST_ENGINE_SOURCES ${ZRS_TEST_ENGINE_SOURCES} CACHE INTERNAL "")
  # The guarded variant is compiled once: signhub's test libraries link the same objects.
  add_library(test_engine_objs OBJECT ${ZRS_TEST_ENGINE_SOURCES})
  target_link_libraries(test_engine_objs PRIVATE framework)
  zrs_add_engine_library(test_engine LIBS test_engine_objs)
  zrs_add_engine_library(test_engine_plain SOURCES ${ZRS_TEST_ENGINE_SOURCES} DEFINITIONS ZRS_TEST_ENGINE_PLAIN=1)
  if(TARGET framework_tests)
    add_dependencies(framework_tests test_engine test_engine_plain)
  endif()
endif()

if(TARGET framework_tests)
  target_include_directories(framework_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()
