# Settings dialog and the settings record (their own target so tests link them alone), and the
# main window's stacking handlers.
add_library(setwin STATIC Setwin.cpp Setwin.h Set3D.cpp Set3D.h)
target_include_directories(setwin PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(setwin PUBLIC Qt6::Widgets imgtools engine_core) # BlendMode

target_sources(mainform PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/MainWinSettings.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MainWinStacking.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MainWinLive.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MainWinContinuous.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/RunHeights.cpp)
target_link_libraries(mainform PUBLIC setwin metrology)
