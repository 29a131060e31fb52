# Print options dialog, the shared print layout and the scroll box centring.
add_library(prerpint STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/Prerpintdlg.cpp ${CMAKE_CURRENT_SOURCE_DIR}/Prerpintdlg.h
    ${CMAKE_CURRENT_SOURCE_DIR}/PrintLayout.cpp ${CMAKE_CURRENT_SOURCE_DIR}/PrintLayout.h
    ${CMAKE_CURRENT_SOURCE_DIR}/Serviceunit.cpp ${CMAKE_CURRENT_SOURCE_DIR}/Serviceunit.h)
target_include_directories(prerpint PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(prerpint PUBLIC Qt6::Widgets Qt6::PrintSupport imgdialogs appmessages glyphs)
