# libmodbus, the independent peer of the tests and benchmarks, as the
# imported target PkgConfig::MODBUS, seen in every folder. Call it in each
# folder that links it; the calls after the first find the target in place.
function(tavrel_find_libmodbus)
  if(TARGET PkgConfig::MODBUS)
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET GLOBAL libmodbus)
endfunction()
