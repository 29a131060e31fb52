# The image list and view handlers of the main window.
target_sources(mainform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/MainWinImageTab.cpp)
# The calibration line drawn on the image, and the calibration the file and live runs give their
# results (the relief files; the viewer's calibration dialog).
target_sources(mainform PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/MainWinCalibration.cpp ${CMAKE_CURRENT_SOURCE_DIR}/MainWinCalibration.h)
target_link_libraries(mainform PUBLIC reliefmodel)
