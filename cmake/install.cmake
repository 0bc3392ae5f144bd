# What `make install` puts where.
install(TARGETS kuv RUNTIME DESTINATION bin)
