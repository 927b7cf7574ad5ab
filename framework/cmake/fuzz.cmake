# Fuzz targets of the framework's decoders (ZRS_FUZZ builds only).
zrs_add_fuzz_target(decoders LIBS framework)
# The certificate parser: certificates, requests and signed messages, decoded by the stand-in
# CryptoAPI that it loads from beside the binary.
zrs_add_fuzz_target(crtinfo LIBS framework zrs_fuzzsupport)
if(TARGET fuzz_crtinfo)
  add_dependencies(fuzz_crtinfo advapi32 crypt32)
endif()
