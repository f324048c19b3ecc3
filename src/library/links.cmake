# The rescan and the presence check read lazer libraries through the companion.
target_link_libraries(quarn_library PUBLIC quarn_lazer)
