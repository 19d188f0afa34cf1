# Builds the page with Vite and turns the output into a compressed GResource bundle that the
# shell serves on velto://app/; builds the shell's page script (web/src/bridge) into a C++ string
# that the shell injects at document start. VELTO_WEB_RESOURCE_C lists both generated sources.
file(GLOB_RECURSE VELTO_WEB_INPUTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/web/src/* ${CMAKE_SOURCE_DIR}/web/public/*)
set(VELTO_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
set(VELTO_WEB_RESOURCE_C ${CMAKE_BINARY_DIR}/velto-web-resources.c)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
find_program(NPM npm REQUIRED)
add_custom_command(
  OUTPUT ${VELTO_WEB_RESOURCE_C}
  COMMAND ${NPM} run --silent build -- --outDir ${VELTO_WEB_DIST} --emptyOutDir
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/gresource-xml ${VELTO_WEB_DIST} ${CMAKE_BINARY_DIR}/velto-web.gresource.xml
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${VELTO_WEB_DIST} --generate-source --c-name velto_web
          --target=${VELTO_WEB_RESOURCE_C} ${CMAKE_BINARY_DIR}/velto-web.gresource.xml
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
  DEPENDS ${VELTO_WEB_INPUTS} ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/vite.config.ts
          ${CMAKE_SOURCE_DIR}/web/package.json ${CMAKE_SOURCE_DIR}/scripts/gresource-xml
  COMMENT "Building the page")
set(VELTO_PAGE_SCRIPT_DIST ${CMAKE_BINARY_DIR}/web-bridge)
set(VELTO_PAGE_SCRIPT_CPP ${CMAKE_BINARY_DIR}/velto-page-script.cpp)
add_custom_command(
  OUTPUT ${VELTO_PAGE_SCRIPT_CPP}
  COMMAND ${NPM} run --silent build:bridge -- --outDir ${VELTO_PAGE_SCRIPT_DIST} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -DSCRIPT=${VELTO_PAGE_SCRIPT_DIST}/bridge.js -DOUT=${VELTO_PAGE_SCRIPT_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/page-script.cmake
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
  DEPENDS ${VELTO_WEB_INPUTS} ${CMAKE_SOURCE_DIR}/web/vite.bridge.config.ts ${CMAKE_SOURCE_DIR}/web/package.json
          ${CMAKE_SOURCE_DIR}/cmake/page-script.cmake
  COMMENT "Building the shell's page script")
add_custom_target(velto_web DEPENDS ${VELTO_WEB_RESOURCE_C} ${VELTO_PAGE_SCRIPT_CPP})
list(APPEND VELTO_WEB_RESOURCE_C ${VELTO_PAGE_SCRIPT_CPP})
set_source_files_properties(${VELTO_WEB_RESOURCE_C} PROPERTIES GENERATED TRUE)
