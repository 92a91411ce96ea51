# Read by cpack before it makes each package. A build without the
# publisher's key trusts the development key, whose private half lies in the
# build tree: such a build becomes a package only when asked for by name,
# and the package then says what it is.
if(DEFINED VORN_DEV_PACKAGE)
  set(_vorn_dev_package ${VORN_DEV_PACKAGE})
else()
  set(_vorn_dev_package ${CPACK_VORN_DEV_PACKAGE})
endif()
# The header that the programs were compiled with tells which key they trust.
if(NOT EXISTS "${CPACK_VORN_KEY_HEADER}")
  message(FATAL_ERROR "${CPACK_VORN_KEY_HEADER} is missing: build the programs before packing them.")
endif()
file(STRINGS "${CPACK_VORN_KEY_HEADER}" _vorn_development_key REGEX "kDevelopmentKey = true")
if(_vorn_development_key)
  if(NOT _vorn_dev_package)
    message(FATAL_ERROR
      "This build trusts the development key (VORN_PUBLIC_KEY is not set), so its packages would accept "
      "descriptors that anybody with the build tree can sign. Configure with -DVORN_PUBLIC_KEY=PUBLIC.pem, "
      "or ask for a development package with -DVORN_DEV_PACKAGE=ON or cpack -D VORN_DEV_PACKAGE=ON.")
  endif()
  string(APPEND CPACK_DEBIAN_LAUNCHER_DESCRIPTION
    "\n\nDevelopment build: it trusts a key made for tests. Not for users.")
endif()
