# Run by cpack once the files are installed into its staging folder and
# before they are packed (CPACK_PRE_BUILD_SCRIPTS): with SOURCE_DATE_EPOCH
# set, every file and folder takes that time, so that a package holds no
# time of its build.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_TEMPORARY_INSTALL_DIRECTORY)
  execute_process(COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -exec
                          touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
                  RESULT_VARIABLE touched)
  if(NOT touched EQUAL 0)
    message(FATAL_ERROR "could not set the staged files' times to SOURCE_DATE_EPOCH")
  endif()
endif()
