# Embeds the application configuration (config/) and the packaged splash page
# (dist/) into tolm_appconfig. Nothing of it is read from disk at run time.

# Deployment values. The site domain is one value: the built-in site origin
# and the first two remote page patterns of the permissions both use it.
set(TOLM_SITE_DOMAIN "tolm.example" CACHE STRING "Domain of the project's site")
set(TOLM_UPDATE_HOST "${TOLM_SITE_DOMAIN}" CACHE STRING "Host of the release feed (https)")
# Public half of the release-signing key, in the minisign public-key file form,
# Base64 of the whole file. The default is a development key whose secret half
# was never kept, so nothing can be signed for it: release builds set their own.
set(TOLM_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDJCMEM5NTc4OTY3MDg5OTMKUldTVGlYQ1dlSlVNSzBXUUNlZWNmQ2RzOVFTUEFLcmdxWVJ0NkNNb05DTm12ZE92MGFHMnpMQjAK"
  CACHE STRING "Release-signing public key (Base64 of a minisign .pub file)")

set(_tolm_config_out ${CMAKE_BINARY_DIR}/config)
file(GLOB_RECURSE _tolm_config_files CONFIGURE_DEPENDS
  RELATIVE ${CMAKE_SOURCE_DIR}/config ${CMAKE_SOURCE_DIR}/config/*.json)
list(SORT _tolm_config_files)

set(_tolm_embed_args)
set(_tolm_embed_inputs)
foreach(name IN LISTS _tolm_config_files)
  # Fills in the deployment values (@TOLM_...@).
  configure_file(${CMAKE_SOURCE_DIR}/config/${name} ${_tolm_config_out}/${name} @ONLY)
  list(APPEND _tolm_embed_args --text ${name} ${_tolm_config_out}/${name})
  list(APPEND _tolm_embed_inputs ${_tolm_config_out}/${name})
endforeach()

foreach(key IN ITEMS
    /index.html /assets/index-DZuQrZ42.css /assets/index-DaLBwqdM.js /icon.png /project-logo.png)
  list(APPEND _tolm_embed_args --asset ${key} ${CMAKE_SOURCE_DIR}/dist${key})
  list(APPEND _tolm_embed_inputs ${CMAKE_SOURCE_DIR}/dist${key})
endforeach()

add_executable(tolm_embed_data ${CMAKE_SOURCE_DIR}/src/appconfig/tools/embed_data.cpp)
target_link_libraries(tolm_embed_data PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)
target_compile_options(tolm_embed_data PRIVATE -Werror)

set(_tolm_embedded_cpp ${CMAKE_BINARY_DIR}/generated/appconfig/embedded_data.cpp)
add_custom_command(
  OUTPUT ${_tolm_embedded_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/appconfig
  COMMAND tolm_embed_data ${_tolm_embedded_cpp} ${_tolm_embed_args}
  DEPENDS tolm_embed_data ${_tolm_embed_inputs}
  COMMENT "Embedding the application configuration and the splash page"
  VERBATIM)
target_sources(tolm_appconfig PRIVATE ${_tolm_embedded_cpp})
# Generated at build time, so compiled alone: the tree scripts/style reads is
# only configured, and its batches must not include what does not exist yet.
set_source_files_properties(${_tolm_embedded_cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
