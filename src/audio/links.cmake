# Audio resolution reads the installation registry and lazer sets.
target_link_libraries(quarn_audio PUBLIC quarn_library quarn_lazer)
