# Deployment values are fixed for a build: the chosen profile's JSON is
# compiled into the library. Placeholders of the form @NAME@ are replaced by
# CMake variables (the local profile points at the build tree's dev PKI).
set(VELTO_DEPLOY_FILE ${CMAKE_SOURCE_DIR}/deploy/${VELTO_DEPLOY_PROFILE}.json)
if(NOT EXISTS ${VELTO_DEPLOY_FILE})
  message(FATAL_ERROR "Unknown deployment profile '${VELTO_DEPLOY_PROFILE}'")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELTO_DEPLOY_FILE})
set(VELTO_DEV_PKI_DIR ${CMAKE_BINARY_DIR}/dev_pki)
file(READ ${VELTO_DEPLOY_FILE} VELTO_DEPLOY_JSON)
string(CONFIGURE "${VELTO_DEPLOY_JSON}" VELTO_DEPLOY_JSON @ONLY)
set(VELTO_DEPLOYMENT_SOURCE ${CMAKE_BINARY_DIR}/generated/deployment_profile.cpp)
file(CONFIGURE OUTPUT ${VELTO_DEPLOYMENT_SOURCE} CONTENT
"// Generated from deploy/${VELTO_DEPLOY_PROFILE}.json at configure time.
namespace velto::detail {
extern const char *const kDeploymentProfileName = \"${VELTO_DEPLOY_PROFILE}\";
extern const char *const kDeploymentProfileJson = R\"velto_deploy(${VELTO_DEPLOY_JSON})velto_deploy\";
}
" @ONLY)

# The profile is a library of its own, which the logic library links: a test
# tree can put a profile of its own in its place for the programs it starts
# (the whole-application test's local service on ports it picks) without
# building the logic twice. Shipped programs only ever see this one.
add_library(velto_deployment SHARED ${VELTO_DEPLOYMENT_SOURCE})
set_target_properties(velto_deployment PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
