# Embeds the page scripts of web/ into tolm_shell: web_script("bridge.js") gives
# the text of web/bridge.js. Nothing is read from disk at run time.
file(GLOB _tolm_web_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*.js)
list(SORT _tolm_web_scripts)
set(_tolm_web_cpp ${CMAKE_BINARY_DIR}/generated/shell/web_scripts.cpp)
add_custom_command(
  OUTPUT ${_tolm_web_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_tolm_web_cpp} "-DFILES=${_tolm_web_scripts}"
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_web_scripts.cmake
  DEPENDS ${_tolm_web_scripts} ${CMAKE_SOURCE_DIR}/cmake/embed_web_scripts.cmake
  COMMENT "Embedding the page scripts"
  VERBATIM)
target_sources(tolm_shell PRIVATE ${_tolm_web_cpp})
# Generated at build time, so compiled alone: the tree scripts/style reads is
# only configured, and its batches must not include what does not exist yet.
set_source_files_properties(${_tolm_web_cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
