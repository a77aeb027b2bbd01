# Install rules. cupsd runs filters only from its own folders, so the
# filter goes into CUPS's filter folder, the PPDs into a folder that
# `lpinfo -m` lists, and the command filter bundle where the PPDs name it.
# cupsd also refuses filters that are not owned by root or that lie on a
# path writable by group or others: install() sets modes but never owners,
# so the owner is root only when root runs the install (sudo).

# `dir` as install() wants it: relative to the prefix when it lies under the
# prefix, so that `cmake --install --prefix STAGE` stages it there.
function(kv_install_dir out dir)
  string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
  string(LENGTH "${prefix}/" length)
  string(FIND "${dir}/" "${prefix}/" at)
  if(NOT prefix STREQUAL "" AND at EQUAL 0)
    string(SUBSTRING "${dir}/" ${length} -1 dir)
    string(REGEX REPLACE "/+$" "" dir "${dir}")
    if(dir STREQUAL "")
      set(dir ".")
    endif()
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# `cups-config OPTION`, or `fallback` without cups-config.
function(kv_cups_config out option fallback)
  find_program(KV_CUPS_CONFIG cups-config)
  set(value "")
  if(KV_CUPS_CONFIG)
    execute_process(COMMAND ${KV_CUPS_CONFIG} ${option} OUTPUT_VARIABLE value
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(value "")
    endif()
  endif()
  if(value STREQUAL "")
    set(value "${fallback}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

kv_cups_config(kv_serverbin --serverbin /usr/lib/cups)
kv_cups_config(kv_datadir --datadir /usr/share/cups)
set(KV_CUPS_SERVERBIN "${kv_serverbin}" CACHE STRING
    "CUPS server folder (cups-config --serverbin); the filter goes into its filter/")
set(KV_CUPS_MODELDIR "${kv_datadir}/model" CACHE STRING
    "PPD folder that lpinfo -m lists (cups-config --datadir + /model); the PPDs go into its korvane/")
# Worked out on every run, so that they follow a changed prefix.
kv_install_dir(kv_serverbin_dest "${KV_CUPS_SERVERBIN}")
kv_install_dir(kv_modeldir_dest "${KV_CUPS_MODELDIR}")
kv_install_dir(kv_bundle_root "${KV_BUNDLE_ROOT}")

# The bundle's place in the Library tree, as the PPDs' cupsFilter2 lines name it.
set(KV_BUNDLE_PATH Library/Printers/Korvane/Filter/commandtokorvane.bundle)

# Modes cupsd accepts: nothing writable by group or others.
set(kv_program_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
set(kv_data_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${kv_program_mode})

# kv_install_folders(DIR...): at install time, before the rules that follow,
# makes each missing folder of DIR (relative: under the prefix; DESTDIR in
# front) with mode 0755. file(INSTALL) makes the folders it lacks with the
# umask taken off even the default permissions above, so under umask 077
# they came out 0700 and cups-driverd, which runs as lp, saw no PPD.
# Folders that exist already (/usr/share, ...) are left as they are.
function(kv_install_folders)
  foreach(dir IN LISTS ARGN)
    string(CONFIGURE [==[
set(kv_dir [=[@dir@]=])
if(NOT IS_ABSOLUTE "${kv_dir}")
  set(kv_dir "${CMAKE_INSTALL_PREFIX}/${kv_dir}")
endif()
set(kv_dir "$ENV{DESTDIR}${kv_dir}")
string(REPLACE "/" ";" kv_parts "${kv_dir}")
set(kv_path "")
if(NOT IS_ABSOLUTE "${kv_dir}")
  set(kv_path ".") # a relative prefix or DESTDIR: from the current folder, as file(INSTALL)
endif()
foreach(kv_part IN LISTS kv_parts)
  if(kv_part STREQUAL "" OR kv_part STREQUAL ".")
    continue()
  endif()
  string(APPEND kv_path "/${kv_part}")
  if(NOT EXISTS "${kv_path}")
    # mkdir -m sets the mode itself, not through the umask.
    execute_process(COMMAND mkdir -m 755 "${kv_path}" RESULT_VARIABLE kv_status)
    if(NOT kv_status EQUAL 0)
      message(FATAL_ERROR "Cannot make the folder ${kv_path}")
    endif()
  endif()
endforeach()
]==] code @ONLY)
    install(CODE "${code}")
  endforeach()
endfunction()

kv_install_folders("${kv_serverbin_dest}/filter" "${kv_modeldir_dest}/korvane"
                   "${kv_bundle_root}/${KV_BUNDLE_PATH}/Contents/MacOS")
install(TARGETS rastertokorvane RUNTIME DESTINATION "${kv_serverbin_dest}/filter"
        PERMISSIONS ${kv_program_mode})
file(GLOB kv_ppds CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/ppd/*.ppd")
install(FILES ${kv_ppds} DESTINATION "${kv_modeldir_dest}/korvane" PERMISSIONS ${kv_data_mode})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/bundle/Library" DESTINATION "${kv_bundle_root}"
        FILE_PERMISSIONS ${kv_data_mode} DIRECTORY_PERMISSIONS ${kv_program_mode})
install(TARGETS commandtokorvane RUNTIME
        DESTINATION "${kv_bundle_root}/${KV_BUNDLE_PATH}/Contents/MacOS"
        PERMISSIONS ${kv_program_mode})

# `cmake --build BUILD --target uninstall` removes what the last install
# listed in install_manifest.txt, and the korvane folders left empty.
configure_file("${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake.in"
               "${PROJECT_BINARY_DIR}/kv_uninstall.cmake" @ONLY)
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P "${PROJECT_BINARY_DIR}/kv_uninstall.cmake"
                  COMMENT "Removing the installed files" VERBATIM)
