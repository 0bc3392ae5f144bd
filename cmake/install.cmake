# What `make install` puts where, below the prefix:
#
#   bin/kuv, bin/kuv-mkpkg, bin/kuv-gzip (the compressor kuv-mkpkg runs)
#   share/man/man1/kuv.1, share/man/man1/kuv-mkpkg.1
#   share/bash-completion/completions/kuv (and kuv-mkpkg, the same file, so
#     that bash-completion's on-demand loader finds it under either name)
#   share/zsh/site-functions/_kuv
#
# Every rule belongs to the component "kuv": a test can then install into a
# throwaway prefix with `--component kuv`, which records its files in
# install_manifest_kuv.txt and leaves the install_manifest.txt that
# `make uninstall` reads alone.
set(KUV_INSTALL_COMPONENT kuv)

install(TARGETS kuv kuv-gzip RUNTIME DESTINATION bin COMPONENT ${KUV_INSTALL_COMPONENT})
install(PROGRAMS scripts/kuv-mkpkg DESTINATION bin COMPONENT ${KUV_INSTALL_COMPONENT})
install(FILES docs/kuv.1 docs/kuv-mkpkg.1 DESTINATION share/man/man1
        COMPONENT ${KUV_INSTALL_COMPONENT})
install(FILES completions/kuv.bash DESTINATION share/bash-completion/completions
        RENAME kuv COMPONENT ${KUV_INSTALL_COMPONENT})
install(FILES completions/kuv.bash DESTINATION share/bash-completion/completions
        RENAME kuv-mkpkg COMPONENT ${KUV_INSTALL_COMPONENT})
install(FILES completions/_kuv DESTINATION share/zsh/site-functions
        COMPONENT ${KUV_INSTALL_COMPONENT})
