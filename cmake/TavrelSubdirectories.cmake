# Adds the named subfolders of the current folder, in the order given (later
# ones may test for targets of earlier ones). A subfolder with a
# CMakeLists.txt that is not named stops the configure, so that a new group
# can't be left out of the build unnoticed.
function(tavrel_add_subdirectories)
  foreach(dir ${ARGN})
    add_subdirectory(${dir})
  endforeach()
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry ${entries})
    get_filename_component(name ${entry} NAME)
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt AND NOT name IN_LIST ARGN)
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${entry})
      file(RELATIVE_PATH caller ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
      message(FATAL_ERROR "${folder} has a CMakeLists.txt but ${caller} does not name it "
                          "in tavrel_add_subdirectories()")
    endif()
  endforeach()
endfunction()
