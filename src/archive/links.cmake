# ISA-L inflates; zlib still deflates, so packages stay byte-identical.
target_link_libraries(quarn_archive PUBLIC ZLIB::ZLIB PRIVATE ICU::uc PkgConfig::ISAL)
