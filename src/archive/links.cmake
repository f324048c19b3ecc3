target_link_libraries(quarn_archive PUBLIC ZLIB::ZLIB PRIVATE ICU::uc)
