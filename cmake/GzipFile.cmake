# vorn_gzip(IN OUT): OUT is IN compressed as Debian wants documentation
# (gzip -9, no name or time stamp, so the same input gives the same bytes).
# It is made when CMake configures, so that an installation or a package
# never depends on which targets were built; a change of IN configures again.
function(vorn_gzip in out)
  get_filename_component(dir ${out} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND gzip -9n -c ${in} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${in}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
endfunction()
