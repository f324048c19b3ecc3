target_link_libraries(quarn_download PUBLIC quarn_archive quarn_library PRIVATE ICU::uc)
