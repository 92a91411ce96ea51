# Run by cpack once the files are staged: every directory in the packages is
# 0755. CMake makes the directories it installs into with the packer's umask,
# which may be stricter than the modes a package must carry; the files get
# their modes from install() already.
foreach(_vorn_root IN ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" "${CPACK_TEMPORARY_DIRECTORY}")
  if(IS_DIRECTORY "${_vorn_root}")
    file(GLOB_RECURSE _vorn_dirs LIST_DIRECTORIES true "${_vorn_root}/*")
    list(APPEND _vorn_dirs "${_vorn_root}")
    foreach(_vorn_dir IN LISTS _vorn_dirs)
      if(IS_DIRECTORY "${_vorn_dir}" AND NOT IS_SYMLINK "${_vorn_dir}")
        file(CHMOD "${_vorn_dir}" PERMISSIONS
          OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
  endif()
endforeach()
