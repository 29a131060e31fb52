# The focus-stacking engine: layer stack, sharpness maps and relief model files (Qt Gui only).
add_library(engine STATIC
    ${CMAKE_CURRENT_LIST_DIR}/Metods3d.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Metods3d.h
    ${CMAKE_CURRENT_LIST_DIR}/sharpness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sharpness.h)
target_include_directories(engine PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(engine PUBLIC imgtools Qt6::Gui Threads::Threads)
# Let the vectoriser take loops that need a run-time check or a remainder loop (the luminance of
# packed pixels); floating-point results are unaffected, as no float operation is reordered.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sharpness.cpp PROPERTIES COMPILE_OPTIONS -fvect-cost-model=dynamic)
