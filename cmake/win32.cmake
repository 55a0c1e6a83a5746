# win32.cmake - the i686 Windows build: DLLs that export from a list, GoogleTest from Debian's
# source, and Wine as the emulator ctest runs every test program under.

# A DLL exports exactly what the Linux library exports. PE has no hidden visibility, so each DLL
# is first linked as a probe that exports every global; the list is the probe's exports less the
# internal names (plc_*, plat_* but plat_seam_*, C++ names), and the DLL proper links with it.
# winmm for timeBeginPeriod; an import library adds its DLL only where it is used.
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES} -lwinmm")

set(PLC_EXPORTS_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/win32_exports.cmake)
function(plc_add_library target output_dir platform)
  file(GLOB app_sources CONFIGURE_DEPENDS ${ARGN})
  set(objects ${app_sources} $<TARGET_OBJECTS:plc_runtime> $<TARGET_OBJECTS:${platform}>)
  set(probe_dir ${CMAKE_BINARY_DIR}/exports)
  add_library(${target}_probe SHARED ${objects})
  target_compile_options(${target}_probe PRIVATE ${PLC_RUNTIME_FLAGS})
  target_link_libraries(${target}_probe PRIVATE iec_std)
  target_link_options(${target}_probe PRIVATE -Wl,--export-all-symbols
                      -Wl,--exclude-libs,libwinpthread.a:libpthread.a:libgcc.a:libgcc_eh.a:libstdc++.a:libmingwex.a:libmingw32.a)
  set_target_properties(${target}_probe PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${probe_dir}
                        ARCHIVE_OUTPUT_DIRECTORY ${probe_dir})
  set(def ${probe_dir}/${target}.def)
  add_custom_command(OUTPUT ${def}
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROBE=$<TARGET_FILE:${target}_probe>
            -DNAME=${target} -DOUT=${def} -P ${PLC_EXPORTS_SCRIPT}
    DEPENDS ${target}_probe ${PLC_EXPORTS_SCRIPT} VERBATIM)
  add_custom_target(${target}_def DEPENDS ${def})

  add_library(${target} SHARED ${objects} ${def})
  add_dependencies(${target} ${target}_def)
  target_compile_options(${target} PRIVATE ${PLC_RUNTIME_FLAGS})
  target_link_libraries(${target} PRIVATE iec_std)
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${output_dir}
                        ARCHIVE_OUTPUT_DIRECTORY ${probe_dir})
endfunction()

# GoogleTest for i686, built from Debian's source; find_package(GTest) then finds these targets.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_compile_options(gtest PRIVATE -Wno-error)
target_compile_options(gtest_main PRIVATE -Wno-error)
file(WRITE ${CMAKE_BINARY_DIR}/gtest-config/GTestConfig.cmake
     "# GoogleTest is built in this tree (cmake/win32.cmake); its targets already exist.\n")
set(GTest_DIR ${CMAKE_BINARY_DIR}/gtest-config CACHE PATH "" FORCE)

# Every test program runs under 32-bit Wine with the prefix inside the build directory.
set(PLC_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
