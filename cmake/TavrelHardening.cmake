# The hardening Debian's own packages build with (dpkg-buildflags with
# hardening=+all): stack protector, fortified libc calls, PIE, read-only
# relocations bound at start. Not with a sanitizer or the fuzzers, which
# bring their own runtime; fortify needs the optimiser.
option(TAVREL_HARDENING "Build with the hardening flags of Debian's packages" ON)
if(TAVREL_HARDENING AND TAVREL_SANITIZER STREQUAL "" AND NOT TAVREL_FUZZ)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    add_compile_options(-fcf-protection)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
