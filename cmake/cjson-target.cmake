# cJSON 1.7.15 for the target, compiled from the distribution's source package of the version
# the host build links. Fetched at configure time into the build tree, never committed.
set(GW_CJSON_VERSION 1.7.15)
set(GW_CJSON_DEPS ${CMAKE_BINARY_DIR}/_deps)

file(GLOB _gw_cjson_dirs LIST_DIRECTORIES true ${GW_CJSON_DEPS}/cjson-${GW_CJSON_VERSION})
if(NOT _gw_cjson_dirs)
  find_program(GW_APT_GET apt-get)
  if(NOT GW_APT_GET)
    message(FATAL_ERROR "apt-get is needed to fetch the cJSON source package")
  endif()
  message(STATUS "Fetching the cJSON source package into ${GW_CJSON_DEPS}")
  # A private apt configuration under the build tree: the machine's own is never edited.
  execute_process(
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/fetch-source.sh ${GW_CJSON_DEPS} cjson
    RESULT_VARIABLE _gw_rc
    OUTPUT_VARIABLE _gw_out
    ERROR_VARIABLE _gw_out)
  if(NOT _gw_rc EQUAL 0)
    message(FATAL_ERROR "Fetching the cJSON source package failed:\n${_gw_out}")
  endif()
endif()

set(_gw_cjson_src ${GW_CJSON_DEPS}/cjson-${GW_CJSON_VERSION})
if(NOT EXISTS ${_gw_cjson_src}/cJSON.c OR NOT EXISTS ${_gw_cjson_src}/cJSON.h)
  message(FATAL_ERROR "No cJSON ${GW_CJSON_VERSION} sources in ${GW_CJSON_DEPS}: the "
                      "distribution offers another version")
endif()

# The version the header declares, not only the folder's name.
file(STRINGS ${_gw_cjson_src}/cJSON.h _gw_cjson_ver REGEX "^#define CJSON_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3"
                     _gw_cjson_ver "${_gw_cjson_ver}")
if(NOT _gw_cjson_ver STREQUAL GW_CJSON_VERSION)
  message(FATAL_ERROR "cJSON source is version ${_gw_cjson_ver}, expected ${GW_CJSON_VERSION}")
endif()

file(COPY ${_gw_cjson_src}/cJSON.h DESTINATION ${GW_CJSON_DEPS}/include/cjson)

add_library(gw_cjson STATIC ${_gw_cjson_src}/cJSON.c)
target_include_directories(gw_cjson SYSTEM PUBLIC ${GW_CJSON_DEPS}/include)
target_include_directories(gw_cjson PRIVATE ${_gw_cjson_src})
# Each nesting level of a parsed document costs a few recursive frames; the library's default
# limit of 1000 levels would overrun the chip's stack on a hostile document long before the
# limit is reached. 64 levels are far beyond any configuration document or command.
target_compile_definitions(gw_cjson PRIVATE CJSON_NESTING_LIMIT=64)
# Numbers go through the image's own conversion (platform/target/json_number.cpp), exact for
# what a command carries, instead of the C library's strtod and its 8 KB of big-number code.
target_compile_definitions(gw_cjson PRIVATE strtod=json_strtod)
target_compile_options(gw_cjson PRIVATE -Os)
