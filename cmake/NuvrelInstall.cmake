# Install rules of the SDK: libraries, headers, pkg-config files, the CMake package, the hosts and
# the script files.
include(GNUInstallDirs)
