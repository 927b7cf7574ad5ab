# One call routed through signhub against the same entry point called in the engine library.
if(TARGET signhub AND TARGET mproeng)
  zrs_add_bench(signhub SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signhub_bench.cpp LIBS platform)
  target_include_directories(bench_signhub PRIVATE ${CMAKE_SOURCE_DIR}/framework/include)
  add_dependencies(bench_signhub signhub mproeng)
endif()
