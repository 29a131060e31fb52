# find_package(OpenCV COMPONENTS core imgproc ...) for Debian's per-module packages
# (libopencv-core-dev, libopencv-imgproc-dev, ...), which ship headers and libraries but not
# OpenCV's CMake package; where the full package is installed, its own configuration is used.
# Gives an imported target opencv_<module> per component and OpenCV_LIBS listing them.
find_package(OpenCV CONFIG QUIET COMPONENTS ${OpenCV_FIND_COMPONENTS})
if(OpenCV_FOUND)
    return()
endif()

find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
set(OpenCV_LIBS)
foreach(module IN LISTS OpenCV_FIND_COMPONENTS)
    find_library(OpenCV_${module}_LIBRARY NAMES opencv_${module})
    if(OpenCV_INCLUDE_DIR AND OpenCV_${module}_LIBRARY)
        set(OpenCV_${module}_FOUND TRUE)
        if(NOT TARGET opencv_${module})
            add_library(opencv_${module} UNKNOWN IMPORTED)
            set_target_properties(opencv_${module} PROPERTIES
                IMPORTED_LOCATION "${OpenCV_${module}_LIBRARY}"
                INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}")
        endif()
        list(APPEND OpenCV_LIBS opencv_${module})
    endif()
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCV REQUIRED_VARS OpenCV_INCLUDE_DIR HANDLE_COMPONENTS)
mark_as_advanced(OpenCV_INCLUDE_DIR)
