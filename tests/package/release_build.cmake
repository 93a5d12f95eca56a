# A build of the product in a folder of its own, configured as a release is:
# with the runtime's digest pinned. The package tests, and the window test
# that starts from the release tarball, package this build; a build for
# development carries the placeholder, which cpack refuses.
#
#   cmake -DSOURCE=... -DBINARY=... -DDIGEST=... -DGENERATOR=... [-DLAUNCHER=...]
#         -P release_build.cmake
set(launcher)
if(LAUNCHER)
  set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
          -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOV_RUNTIME_SHA256=${DIGEST} ${launcher}
  COMMAND_ERROR_IS_FATAL ANY)
# What the packages hold: the bundle (its executable depends on the modules
# and translations) and the Debian changelog.
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target OrlaVisto debian_changelog
  COMMAND_ERROR_IS_FATAL ANY)
