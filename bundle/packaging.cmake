# Read by cpack for each package it makes. The tarball holds only the bundle,
# to unpack anywhere; the .deb puts it in /opt with a system desktop entry.

# Builds for development and tests carry a placeholder digest, which no real
# runtime download matches: every install from such a package would fail and
# blame the user's network. So no package is made until a release pins it.
string(LENGTH "${CPACK_OV_RUNTIME_SHA256}" ov_digest_length)
if(NOT ov_digest_length EQUAL 64 OR NOT CPACK_OV_RUNTIME_SHA256 MATCHES "^[0-9a-f]+$"
   OR CPACK_OV_RUNTIME_SHA256 MATCHES "^0+$")
  message(FATAL_ERROR "No package without the runtime's digest: configure the build with "
    "-DOV_RUNTIME_SHA256= set to the runtime archive's SHA-256 from the release's SHA256SUMS.")
endif()
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL bundle)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/opt")
endif()
