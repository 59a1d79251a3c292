# The source revision of the build information line, from git (see
# source_revision.cmake): checked at every build, so a new commit is never
# reported under the previous revision.
set(ORVEX_REVISION_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_target(orvex_source_revision
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${ORVEX_REVISION_DIR}/orvex_source_revision.h
          -P ${CMAKE_CURRENT_LIST_DIR}/source_revision.cmake
  BYPRODUCTS ${ORVEX_REVISION_DIR}/orvex_source_revision.h
  VERBATIM)
add_dependencies(orvex_extra_objects orvex_source_revision)
target_include_directories(orvex_extra_objects PRIVATE ${ORVEX_REVISION_DIR})
