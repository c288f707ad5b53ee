# Stamps the project version into every program this build links, as an ELF
# note that FileVersion (src/helpers) reads back. The four numbers are those of
# a Windows FILEVERSION: the project's major, minor, patch and tweak (0 when
# not given).
foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
        set(_tessaro_version_${part} 0)
    else()
        set(_tessaro_version_${part} ${PROJECT_VERSION_${part}})
    endif()
endforeach()
set(TESSARO_STAMP_MAJOR ${_tessaro_version_MAJOR})
set(TESSARO_STAMP_MINOR ${_tessaro_version_MINOR})
set(TESSARO_STAMP_RELEASE ${_tessaro_version_PATCH})
set(TESSARO_STAMP_BUILD ${_tessaro_version_TWEAK})
configure_file(${CMAKE_CURRENT_LIST_DIR}/TessaroVersionStamp.c.in
               ${PROJECT_BINARY_DIR}/generated/TessaroVersionStamp.c @ONLY)
add_library(tessaro_version_stamp OBJECT ${PROJECT_BINARY_DIR}/generated/TessaroVersionStamp.c)

# Runs once every directory has been read, so that it also reaches the
# programs that directories added later define.
function(tessaro_stamp_programs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            target_sources(${target} PRIVATE $<TARGET_OBJECTS:tessaro_version_stamp>)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        tessaro_stamp_programs(${subdir})
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
               CALL tessaro_stamp_programs ${PROJECT_SOURCE_DIR})
