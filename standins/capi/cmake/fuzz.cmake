# Fuzz targets of the stand-in's readers of outside bytes (ZRS_FUZZ builds only). They load the
# libraries by name from beside the binary, as callers do.
foreach(_capi_fuzz capi_objects capi_files)
  # OpenSSL: the targets seal container keys and pack PFX files of their own; the PFX seeds carry
  # the key material the objects target makes at start.
  set(_capi_pki)
  if(_capi_fuzz STREQUAL "capi_objects")
    set(_capi_pki PKI)
  endif()
  zrs_add_fuzz_target(${_capi_fuzz} ${_capi_pki} LIBS platform capi_headers zrs_fuzzsupport OpenSSL::Crypto)
  if(TARGET fuzz_${_capi_fuzz})
    add_dependencies(fuzz_${_capi_fuzz} advapi32 crypt32)
  endif()
endforeach()
# The container keys are sealed as the stand-in seals them.
if(TARGET fuzz_capi_files)
  target_link_libraries(fuzz_capi_files PRIVATE platform_protect)
endif()
# The registered OID information file is read once per process by the library, so its lines are
# fuzzed through their reader directly.
zrs_add_fuzz_target(oid_registry LIBS capi_core zrs_fuzzsupport)
