# The scan button's handlers of the main window, over the scanner layer.
target_sources(mainform PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/MainWinScan.cpp)
target_link_libraries(mainform PUBLIC scanner)
