# The image list and view handlers of the main window.
target_sources(mainform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/MainWinImageTab.cpp)
