# Read by cpack for each package it makes. The tarball holds only the bundle,
# to unpack anywhere; the .deb puts it in /opt with a system desktop entry.

# Builds for development and tests carry a placeholder digest, which no real
# runtime download matches: every install from such a package would fail and
# blame the user's network. So no package is made until a release pins it.
# The pin is read from the built executables themselves, which carry it with
# a label (main/core/settings.cpp): a setting given to cpack alone, or a build
# folder configured anew but not built since, cannot vouch for them.
foreach(ov_executable IN LISTS CPACK_OV_EXECUTABLES)
  set(ov_found)
  if(EXISTS "${ov_executable}")
    file(STRINGS "${ov_executable}" ov_found REGEX "ov-runtime-sha256:")
  endif()
  # A string in a binary may run on from the byte before it.
  set(ov_pins)
  foreach(ov_string IN LISTS ov_found)
    string(REGEX MATCH "ov-runtime-sha256:([^ ]*)" ov_pin "${ov_string}")
    list(APPEND ov_pins "${CMAKE_MATCH_1}")
  endforeach()
  list(REMOVE_DUPLICATES ov_pins)
  list(LENGTH ov_pins ov_pin_count)
  set(ov_digest)
  if(ov_pin_count EQUAL 1)
    set(ov_digest "${ov_pins}")
  endif()
  string(LENGTH "${ov_digest}" ov_digest_length)
  if(NOT ov_digest_length EQUAL 64 OR NOT ov_digest MATCHES "^[0-9a-f]+$"
     OR ov_digest MATCHES "^0+$")
    message(FATAL_ERROR "No package without the runtime's digest: ${ov_executable} does not "
      "carry it. Configure the build with -DOV_RUNTIME_SHA256= set to the runtime archive's "
      "SHA-256 from the release's SHA256SUMS, and build it before packaging.")
  endif()
endforeach()
if(NOT CPACK_OV_EXECUTABLES)
  message(FATAL_ERROR "No package without the runtime's digest: no executable named to read it "
    "from. Configure the build with -DOV_RUNTIME_SHA256= set to the runtime archive's SHA-256.")
endif()
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL bundle)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/opt")
endif()
