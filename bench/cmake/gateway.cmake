# The gateway over loopback, HTTP and HTTPS, against a bare OpenSSL server on the same key.
if(TARGET portgate_core AND TARGET signbridge)
  zrs_add_bench(gateway SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_bench.cpp LIBS portgate_core)
  add_dependencies(bench_gateway signbridge)
endif()
